/* Synchronisation and threading toolkit of the device's system library.
 *
 * - System V semaphore locks shared by every process of the device (the
 *   debug-log and event-log locks), result 0 / -1.
 * - Named-semaphore locks (Posix_mutex_*), result 0 / -1, failures printed on
 *   standard output; thread mutexes, result 1 / 0; unnamed semaphores.
 * - Event flags and a keyed message list for the threads of one process,
 *   result 1 / 0.
 * - Real-time threads (result: the system's error code), sleeping, clocks.
 * - A shell-command runner with a retry budget, SIGINT set-up, rounding.
 *
 * Every object of the toolkit belongs to its caller; the toolkit keeps no
 * state of its own beyond the two process-local lock ids. Time-outs are in
 * milliseconds, 0 meaning none, and are measured on the monotonic clock, so
 * setting the wall clock neither shortens nor stretches them.
 */
#pragma once

#include <pthread.h>
#include <qorn/api.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ipc.h>
#include <sys/types.h>

QORN_BEGIN_DECLS

/* ---- System V semaphore locks --------------------------------------- */

/* Keys of the two device-wide lock sets (one semaphore each, mode 0666). */
#define QORN_DBGLOG_SEM_KEY ((key_t)0x24032600)
#define QORN_EVTLOG_SEM_KEY ((key_t)0x24032657)

/* Process-local ids of the two lock sets; -1 until the store start-up has
 * created or opened them. Takes and releases on -1 fail at once. */
extern QORN_API int dbglog_sem_id;
extern QORN_API int evtlog_sem_id;

/* Creates the one-semaphore set for key, or opens the existing one. Only
 * the creating call sets the lock free (value 1); opening an existing set
 * leaves its value alone, so a lock held by another process stays held.
 * Returns the set's id, or -1 ("semapho get fail" on standard output). */
QORN_API int qorn_sem_create(key_t key);
/* Removes the whole set; 0, or -1 ("semapho free fail" on standard output). */
QORN_API int qorn_sem_remove(int id);
/* Take (-1) and release (+1) with SEM_UNDO, so a dying holder gives the lock
 * back. No retry: an interrupted take returns -1. 0 on success, -1 otherwise. */
QORN_API int qorn_sem_lock(int id);
QORN_API int qorn_sem_unlock(int id);

QORN_API int qorn_dbglog_lock(void);
QORN_API int qorn_dbglog_unlock(void);
QORN_API int qorn_evtlog_lock(void);
QORN_API int qorn_evtlog_unlock(void);

/* ---- Named-semaphore locks (cross-process) --------------------------- */
/* NOLINTBEGIN(readability-identifier-naming): the Posix_ names are fixed by the device's peers. */

/* Opens or creates (O_CREAT, 0666, initial value 1 only when created) the
 * named semaphore and stores its handle in *handle, SEM_FAILED on failure.
 * Failure prints "Posix_mutex_init: Failed to create a semaphore <name>. ". */
QORN_API int Posix_mutex_init(sem_t** handle, const char* name);
/* Waits without time-out; an interrupted wait fails. */
QORN_API int Posix_mutex_lock(sem_t* handle);
QORN_API int Posix_mutex_unlock(sem_t* handle);
QORN_API int Posix_mutex_close(sem_t* handle);     /* always 0 */
QORN_API int Posix_mutex_unlink(const char* name); /* always 0 */

/* ---- Thread mutexes (1 on success, 0 on failure) ---------------------- */

QORN_API int Posix_thread_mutex_init(pthread_mutex_t* mutex);
QORN_API int Posix_thread_mutex_lock(pthread_mutex_t* mutex);
QORN_API int Posix_thread_mutex_unlock(pthread_mutex_t* mutex);
QORN_API int Posix_thread_mutex_destroy(pthread_mutex_t* mutex);

/* ---- Unnamed semaphores (private to the process) ---------------------- */

/* sem must come from malloc: on failure this call free()s it and returns 0,
 * and the caller must neither use nor free it again. 1 on success; the
 * caller then owns it and frees it after Posix_sem_destroy. */
QORN_API int Posix_sem_init(sem_t* sem, int32_t value);
/* Waits, at most ms milliseconds unless ms is 0. Always 0: taken, timed out
 * and interrupted cannot be told apart. */
QORN_API int Posix_sem_wait(sem_t* sem, uint32_t ms);
QORN_API int Posix_sem_post(sem_t* sem);    /* always 1 */
QORN_API int Posix_sem_destroy(sem_t* sem); /* always 0; does not free */
/* NOLINTEND(readability-identifier-naming) */

/* ---- Event flags -------------------------------------------------------- */

/* Wait modes: all bits of the mask, or (any other value) any one of them. */
#define QORN_EVENT_WAIT_ALL 1
#define QORN_EVENT_WAIT_ANY 0

/* Must be set up with Posix_event_init: the condition runs on the monotonic
 * clock, which a static initialiser would not give. */
typedef struct EventFlags {
  uint32_t flags;
  pthread_mutex_t mutex;
  pthread_cond_t condition;
} EventFlags;

/* NOLINTBEGIN(readability-identifier-naming): the Posix_ names are fixed by the device's peers. */
QORN_API int Posix_event_init(EventFlags* ev);
QORN_API int Posix_event_destroy(EventFlags* ev);
/* 1 when the mask's condition was met; all bits of the mask are then
 * cleared. 0 on time-out, flags unchanged. */
QORN_API int Posix_event_wait(EventFlags* ev, uint32_t mask, uint8_t mode, uint32_t ms);
/* Sets the mask's bits and wakes every waiter. locked == 1: the caller
 * already holds ev->mutex. Always 1. */
QORN_API int Posix_event_post(EventFlags* ev, uint32_t mask, int locked);
QORN_API int Posix_event_clear(EventFlags* ev, uint32_t mask); /* always 1 */
/* 1 when every bit of the mask is set (so always for mask 0); clears nothing. */
QORN_API int Posix_event_check(EventFlags* ev, uint32_t mask);
/* NOLINTEND(readability-identifier-naming) */

/* ---- Keyed message list ------------------------------------------------- */

#define QORN_MSGLIST_CAPACITY 256

typedef struct MsgNode MsgNode;
struct MsgNode {
  int32_t key;
  uint32_t length;
  void* data;    /* private heap copy */
  MsgNode* next; /* newer message */
  MsgNode* prev; /* older message */
};

/* Must be set up with Posix_msglist_init (monotonic time-outs). */
typedef struct MsgList {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  MsgNode* head; /* oldest message */
  uint32_t count;
} MsgList;

/* NOLINTBEGIN(readability-identifier-naming): the Posix_ names are fixed by the device's peers. */
QORN_API int Posix_msglist_init(MsgList* list);
/* Messages still listed are not released. */
QORN_API int Posix_msglist_destroy(MsgList* list);
/* Appends a copy of size bytes. 0, with the list unchanged, when it holds
 * QORN_MSGLIST_CAPACITY messages or memory runs out. locked == 1: the caller
 * already holds list->mutex. */
QORN_API int Posix_msglist_put(MsgList* list, int32_t key, const void* data, uint32_t size, int locked);
/* Removes the oldest message with this key and exactly this length into
 * buffer; 1, or 0 when ms (not 0) passed first. */
QORN_API int Posix_msglist_get(MsgList* list, int32_t key, void* buffer, uint32_t length, uint32_t ms);
/* NOLINTEND(readability-identifier-naming) */

/* ---- Threads, sleeping and clocks -------------------------------------- */

/* The system names threads with at most 15 characters; a longer name leaves
 * the thread with the name it inherited. */
#define QORN_THREAD_NAME_SIZE 32

typedef struct ThreadHandle {
  pthread_t handle;
  char name[QORN_THREAD_NAME_SIZE]; /* filled in by the caller, NUL-ended */
} ThreadHandle;

/* NOLINTBEGIN(readability-identifier-naming): the Posix_ names are fixed by the device's peers. */
/* Starts start(arg) with first-in first-out scheduling at priority, clamped
 * to the policy's range (unsigned: a negative value becomes the maximum);
 * stack_size 0 keeps the default. 0, or the system's error code (the OR of
 * the codes when the scheduling attributes were refused). */
QORN_API int Posix_thread_create(ThreadHandle* thread, void* (*start)(void*), uint32_t priority,
                                 size_t stack_size, void* arg);
QORN_API int Posix_thread_join(ThreadHandle* thread);
/* Cancels and reclaims the thread; 1 when both steps succeeded. */
QORN_API int Posix_thread_cancel(ThreadHandle* thread);
/* 1 on success (the system's result OR 1). */
QORN_API int Posix_thread_set_priority(ThreadHandle* thread, uint32_t priority);
QORN_API pthread_t Posix_thread_self(void);
/* 0, or -1 when interrupted (not resumed) or failed. */
QORN_API int Posix_sleep_ms(uint32_t ms);
/* Wall-clock readings: they move when the clock is set. Posix_tick_ms wraps
 * every 49.7 days; subtract in uint32_t. */
QORN_API uint32_t Posix_tick_ms(void);
QORN_API uint64_t Posix_time_us(void);
QORN_API uint64_t Posix_time_ms(void);
/* NOLINTEND(readability-identifier-naming) */

/* ---- Processes ---------------------------------------------------------- */

/* Runs command through the shell until it exits with 0 (result 0) or
 * budget_ms has passed since the start (result -1; budget 0: one attempt),
 * then sleeps 100 ms. The caller is responsible for the command line. */
QORN_API int qorn_system_retry(const char* command, uint32_t budget_ms);
/* SIGINT then runs qorn_signal_handler instead of ending the process. */
QORN_API void qorn_signal_init(void);
QORN_API void qorn_signal_handler(int sig);
/* n rounded up to a multiple of 4, in 32 bits (above 0xFFFFFFFC: 0). */
QORN_API uint32_t qorn_align4(uint32_t n);

QORN_END_DECLS

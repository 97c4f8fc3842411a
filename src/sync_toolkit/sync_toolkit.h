/* Synchronisation and threading toolkit of the device's system library.
 *
 * - System V semaphore locks shared by every process of the device (the
 *   debug-log and event-log locks), result 0 / -1.
 *
 * Every object of the toolkit belongs to its caller; the toolkit keeps no
 * state of its own beyond the two process-local lock ids.
 */
#pragma once

#include <sys/types.h>

#ifndef QORN_API
#define QORN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

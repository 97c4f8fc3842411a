/*
 * Message queues between the device's processes. The module's name,
 * Qlib_mq, is fixed by the device's peers.
 *
 * Nine System V message queues with the fixed keys 0x55022001..0x55022009.
 * Their ids sit in a table that every process shares through the segment of
 * key 0x23021701 (72 bytes), so that a caller names a queue by its key.
 * A message is a positive type and 0 to MQ_MSG_MAX bytes of text; a receiver
 * asks for an exact text length.
 *
 * Results: 1 for success, 0 for failure. `file` and `line` name the caller's
 * source position; they are accepted and not used.
 */
#pragma once

#include <qorn/api.h>
#include <stddef.h>
#include <stdint.h>

QORN_BEGIN_DECLS

/* Largest message text in bytes. */
#define MQ_MSG_MAX 288

/* Keys of the nine queues: QORN_MQ_KEY_FIRST + i for i from 0 to 8. The
 * first carries the picture service's reload requests and answers. */
#define QORN_MQ_KEY_FIRST 0x55022001u
#define QORN_MQ_KEY_PICTURE_SERVICE QORN_MQ_KEY_FIRST

/* Rows of the shared queue table and the bytes of one row. */
#define MQ_TABLE_ROWS 9
#define MQ_TABLE_ENTRY_SIZE 8

/*
 * One row of the queue table, little-endian (the device's order). The
 * shared table is MQ_TABLE_ROWS of them; a program may also hand its own
 * array to qorn_mq_set_table.
 *
 *   OFFSET  SIZE  FIELD
 *   0       4     key: System V IPC key of the queue
 *   4       4     queue_id: id from msgget; -1 while none is recorded
 */
typedef struct MqTableEntry {
  uint32_t key;
  int32_t queue_id;
} MqTableEntry;
QORN_STATIC_ASSERT(sizeof(MqTableEntry) == MQ_TABLE_ENTRY_SIZE, "a queue table row is 8 bytes");
QORN_STATIC_ASSERT(offsetof(MqTableEntry, key) == 0, "MqTableEntry.key sits at 0");
QORN_STATIC_ASSERT(offsetof(MqTableEntry, queue_id) == 4, "MqTableEntry.queue_id sits at 4");

/* Attaches the shared table, initialises it first when flag is not 0, and
 * creates or opens the nine queues. Result: that of the creation for
 * 0x55022009 (0 when the table segment is not available). */
QORN_API int qorn_mq_init(int flag);

/* Makes table (count rows) the current table; a null table changes nothing. */
QORN_API void qorn_mq_set_table(MqTableEntry *table, unsigned count);

/* Sends length bytes of text as a message of the given type (> 0); waits
 * while the queue is full. */
QORN_API int qorn_mq_send(int key, int type, const void *text, unsigned length, const char *file, int line);

/* Waits for one message of the type (msgrcv's type rule) and takes it only
 * when its text is exactly length bytes; length above MQ_MSG_MAX is refused. */
QORN_API int qorn_mq_recv(int key, int type, void *text, unsigned length, const char *file, int line);

/* As qorn_mq_recv without waiting. */
QORN_API int qorn_mq_recv_nowait(int key, int type, void *text, unsigned length);

/* Takes every message of the type (> 0) already waiting on the queue of key
 * off it, whatever its length, without waiting; gives how many it took. */
QORN_API int qorn_mq_discard(int key, int type);

/* Opens the existing queue of key and records its id. */
QORN_API int qorn_mq_open(int key);

/* Creates or opens the queue of key and records its id. */
QORN_API int qorn_mq_create(int key, const char *file, int line);

QORN_END_DECLS

/* Custom-picture upload endpoint.
 *
 * The web interface posts a multipart form body holding one baseline JPEG
 * or BMP picture of exactly 1920 x 1080 pixels. The endpoint finds the
 * picture behind the part's content-type text, checks its size, stores it
 * under /var/www/images and announces it to the rest of the device. */
#pragma once

#include <qorn/Qlib_mq.h>
#include <qorn/api.h>
#include <stddef.h>
#include <stdint.h>

QORN_BEGIN_DECLS

/* Picture types: the result of store_custom_picture and the value recorded
 * in last memory. */
enum { QORN_PICTURE_NONE = 0, QORN_PICTURE_BMP = 1, QORN_PICTURE_JPEG = 2 };

/* The request that asks the picture service to reload the custom picture:
 * the text of a message of type 16 on the queue of key 0x55022001; the
 * service answers with type 46 on the same queue. Little-endian.
 *
 *   OFFSET  SIZE  FIELD
 *   0       4     magic: QORN_PICTURE_RELOAD_MAGIC (bytes 2E 00 10 00: the
 *                 answer type 46 in the low half, the request type 16 high)
 *   4       4     zero
 *   8       1     argument: given by the caller; the endpoint gives 0
 *   9       279   zero
 */
#define QORN_PICTURE_RELOAD_MAGIC 0x0010002Eu
typedef struct PictureReloadRequest {
  uint32_t magic;
  uint32_t zero;
  uint8_t argument;
  uint8_t bytes_9[MQ_MSG_MAX - 9];
} PictureReloadRequest;
QORN_STATIC_ASSERT(sizeof(PictureReloadRequest) == MQ_MSG_MAX, "the reload request fills one message");
QORN_STATIC_ASSERT(offsetof(PictureReloadRequest, magic) == 0, "PictureReloadRequest.magic sits at 0");
QORN_STATIC_ASSERT(offsetof(PictureReloadRequest, zero) == 4, "PictureReloadRequest.zero sits at 4");
QORN_STATIC_ASSERT(offsetof(PictureReloadRequest, argument) == 8, "PictureReloadRequest.argument sits at 8");

/* Finds, checks and stores the picture of a received upload body of
 * `length` bytes. Gives the type of the stored file, or QORN_PICTURE_NONE
 * when the body holds no acceptable picture or the file could not be
 * stored; the previous picture is then left as it was. */
int store_custom_picture(const unsigned char *body, size_t length);

/* Records the new picture's type in last memory, requests a settings update,
 * asks the picture service to reload when the custom picture is enabled
 * (waiting at most 10 seconds for its answer), and copies the stored file
 * into /qorn/ (whole or not at all). The wait uses SIGALRM and the real-time
 * interval timer: see publication.h. */
void publish_custom_picture(int type);

QORN_END_DECLS

/* Custom-picture upload endpoint.
 *
 * The web interface posts a multipart form body holding one baseline JPEG
 * or BMP picture of exactly 1920 x 1080 pixels. The endpoint finds the
 * picture behind the part's content-type text, checks its size, stores it
 * under /var/www/images and announces it to the rest of the device. */
#pragma once

#include <stddef.h>

#ifndef QORN_API
#define QORN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Picture types: the result of store_custom_picture and the value recorded
 * in last memory. */
enum { QORN_PICTURE_NONE = 0, QORN_PICTURE_BMP = 1, QORN_PICTURE_JPEG = 2 };

/* Finds, checks and stores the picture of a received upload body of
 * `length` bytes. Gives the type of the stored file, or QORN_PICTURE_NONE
 * when the body holds no acceptable picture or the file could not be
 * stored; the previous picture is then left as it was. */
QORN_API int store_custom_picture(const unsigned char *body, size_t length);

/* Records the new picture's type in last memory, requests a settings update,
 * asks the picture service to reload when the custom picture is enabled,
 * and copies the stored file into /qorn/ (whole or not at all). */
QORN_API void publish_custom_picture(int type);

/* Takes answers left from earlier requests off the queue, sends the reload
 * request with the given argument byte and waits, at most 10 seconds, for
 * the picture service's answer. Gives 1 when an answer of exactly 288 bytes
 * arrived, otherwise 0. */
QORN_API int request_picture_reload(unsigned char argument);

#ifdef __cplusplus
}
#endif

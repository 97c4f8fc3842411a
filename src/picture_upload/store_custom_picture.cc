/*
 * Takes a body through three steps: finding the picture, replacing the file for its type, and only
 * then handing the result to keep_stored, which a failed replacement never reaches.
 */
#include <utility>

#include "picture_check.h"
#include "picture_store.h"
#include "picture_upload.h"

extern "C" int store_custom_picture(const unsigned char* body, size_t length) {
  using namespace qorn::upload;
  // A null body counts as empty, whatever length says.
  const std::span<const unsigned char> bytes(body, body ? length : 0);
  const PictureSpan picture = find_picture(bytes);
  if (picture.type == QORN_PICTURE_NONE) return QORN_PICTURE_NONE;
  const char* path = picture.type == QORN_PICTURE_JPEG ? kJpegPath : kBmpPath;
  StoredPicture stored;
  if (!replace_file(path, bytes.subspan(picture.offset, picture.length), &stored)) return QORN_PICTURE_NONE;
  keep_stored(path, std::move(stored));
  return picture.type;
}

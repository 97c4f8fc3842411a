#include "upload_request.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "picture_upload.h"

namespace qorn::upload {
namespace {

void reply(RequestIo& io, bool success) noexcept {
  io.write_text(success ? kSuccessStatus : kFailureStatus);
  io.write_text(kContentType);
  io.write_text(success ? kSuccessBody : kFailureBody);
}

// The body's fate after the length checks: false when nothing was stored.
bool receive_and_store(RequestIo& io, Publisher& publisher, std::size_t announced) noexcept {
  if (!publisher.ready()) return false;
  // Not cleared: only the received bytes are ever read.
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBodyBufferSize]);
  if (!buffer) return false;
  const std::size_t received = announced ? io.read_body(buffer.get(), announced) : 0;
  const int type = store_custom_picture(buffer.get(), received < announced ? received : announced);
  if (type == QORN_PICTURE_NONE) return false;
  publisher.publish(type);
  return true;
}

}  // namespace

std::int64_t parse_content_length(const char* text) noexcept { return std::strtoll(text, nullptr, 10); }

bool serve_request(RequestIo& io, Publisher& publisher) noexcept {
  // Anything but an upload touches nothing and is refused.
  const char* uri = io.param("REQUEST_URI");
  bool success = uri && std::strcmp(uri, kUploadPath) == 0;
  if (success) {
    const char* length_text = io.param("CONTENT_LENGTH");
    // Compared unsigned, so every negative length counts as too large.
    const auto announced = length_text ? static_cast<std::uint64_t>(parse_content_length(length_text)) : 0;
    success = length_text && announced <= kBodyBufferSize &&
              receive_and_store(io, publisher, static_cast<std::size_t>(announced));
  }
  reply(io, success);
  return success;
}

}  // namespace qorn::upload

#include "picture_check.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/le_bytes.h"
#include "picture_upload.h"

namespace qorn::upload {
namespace {

using Bytes = std::span<const unsigned char>;

constexpr std::string_view kJpegType = "image/jpeg";
constexpr std::string_view kBmpType = "image/bmp";
// CR LF CR LF that ends the part's header block; skipped, not examined.
constexpr std::size_t kHeaderEnd = 4;

// BMP file and information header fields read by the check.
constexpr std::size_t kBmpFileSizeOffset = 2;
constexpr std::size_t kBmpWidthOffset = 18;
constexpr std::size_t kBmpHeightOffset = 22;
constexpr std::size_t kBmpCheckedBytes = 26;

constexpr unsigned char kMarker = 0xFF;
constexpr unsigned char kStartOfFrame0 = 0xC0;  // baseline DCT frame
constexpr unsigned char kEndOfImage = 0xD9;

// The content-type texts are searched for as in a C string: only the bytes
// before the first zero byte take part.
std::size_t find_text(Bytes body, std::string_view text) noexcept {
  const std::size_t text_end = ::strnlen(reinterpret_cast<const char*>(body.data()), body.size());
  const void* hit = ::memmem(body.data(), text_end, text.data(), text.size());
  return hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - body.data())
             : std::string_view::npos;
}

// First offset >= from at which the pair (kMarker, second) lies within data.
std::size_t find_marker(Bytes data, std::size_t from, unsigned char second) noexcept {
  // memchr skips to each 0xFF at the speed of the C library's scan; only
  // those positions need their next byte looked at.
  if (data.size() < 2) return std::string_view::npos;
  const unsigned char* const begin = data.data();
  const unsigned char* const last = begin + data.size() - 1;  // a pair must fit
  const unsigned char* p = begin + from;
  while (p < last) {
    p = static_cast<const unsigned char*>(std::memchr(p, kMarker, static_cast<std::size_t>(last - p)));
    if (!p) break;
    if (p[1] == second) return static_cast<std::size_t>(p - begin);
    ++p;
  }
  return std::string_view::npos;
}

Bytes picture_data(Bytes body, std::size_t match, std::size_t type_length) noexcept {
  const std::size_t start = match + type_length + kHeaderEnd;
  return start < body.size() ? body.subspan(start) : Bytes{};
}

// The length of JPEG data to store, or npos when the upload is rejected.
std::size_t check_jpeg(Bytes data) noexcept {
  // Judged by the first baseline frame header, whatever comes before it.
  const std::size_t frame = find_marker(data, 0, kStartOfFrame0);
  if (frame == std::string_view::npos || frame + 8 >= data.size()) return std::string_view::npos;
  const int height = load_be16(&data[frame + 5]);
  const int width = load_be16(&data[frame + 7]);
  if (width != kRequiredWidth || height != kRequiredHeight) return std::string_view::npos;
  // The file ends at the first end-of-image marker after the frame header,
  // leaving the multipart trailer out; without one, it runs to the end.
  const std::size_t end = find_marker(data, frame, kEndOfImage);
  return end == std::string_view::npos ? data.size() : end + 2;
}

// The length of BMP data to store, or npos when the upload is rejected.
std::size_t check_bmp(Bytes data) noexcept {
  if (data.size() < kBmpCheckedBytes) return std::string_view::npos;
  if (data[0] != 'B' || data[1] != 'M') return std::string_view::npos;
  // Signed: a top-down BMP stores its height as -1080 and is refused.
  if (load_le<std::int32_t>(data.data(), kBmpWidthOffset) != kRequiredWidth ||
      load_le<std::int32_t>(data.data(), kBmpHeightOffset) != kRequiredHeight) {
    return std::string_view::npos;
  }
  // A file-size field beyond the received data would store a cut picture;
  // one below the header just checked would store an empty or headless
  // file and announce it as the new picture.
  const std::int32_t file_size = load_le<std::int32_t>(data.data(), kBmpFileSizeOffset);
  if (file_size < static_cast<std::int32_t>(kBmpCheckedBytes) ||
      static_cast<std::size_t>(file_size) > data.size()) {
    return std::string_view::npos;
  }
  return static_cast<std::size_t>(file_size);
}

}  // namespace

PictureSpan find_picture(Bytes body) noexcept {
  if (body.empty()) return {};
  // A body naming image/jpeg anywhere is a JPEG upload, even when it also
  // carries a BMP part.
  if (std::size_t match = find_text(body, kJpegType); match != std::string_view::npos) {
    const Bytes data = picture_data(body, match, kJpegType.size());
    const std::size_t length = check_jpeg(data);
    if (length == std::string_view::npos) return {};
    return {QORN_PICTURE_JPEG, static_cast<std::size_t>(data.data() - body.data()), length};
  }
  if (std::size_t match = find_text(body, kBmpType); match != std::string_view::npos) {
    const Bytes data = picture_data(body, match, kBmpType.size());
    const std::size_t length = check_bmp(data);
    if (length == std::string_view::npos) return {};
    return {QORN_PICTURE_BMP, static_cast<std::size_t>(data.data() - body.data()), length};
  }
  return {};
}

}  // namespace qorn::upload

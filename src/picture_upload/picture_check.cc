#include "picture_check.h"

#include <algorithm>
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

// Local index of the second byte of the first (FF, second) pair in chunk
// whose second byte lies at local index from or later; previous is the byte
// before chunk[0] (-1 when none), so a pair split between two chunks counts.
std::size_t find_pair_end(Bytes chunk, std::size_t from, int previous, unsigned char second) noexcept {
  if (chunk.empty()) return std::string_view::npos;
  if (from == 0) {
    if (previous == kMarker && chunk[0] == second) return 0;
    from = 1;
  }
  const std::size_t pair = find_marker(chunk, from - 1, second);
  return pair == std::string_view::npos ? pair : pair + 1;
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

// The file-size field of a BMP header (kBmpCheckedBytes bytes) that the
// check accepts, or -1.
std::int32_t bmp_file_size(const unsigned char* header) noexcept {
  if (header[0] != 'B' || header[1] != 'M') return -1;
  // Signed: a top-down BMP stores its height as -1080 and is refused.
  if (load_le<std::int32_t>(header, kBmpWidthOffset) != kRequiredWidth ||
      load_le<std::int32_t>(header, kBmpHeightOffset) != kRequiredHeight) {
    return -1;
  }
  // One below the header just checked would store an empty or headless
  // file and announce it as the new picture.
  const std::int32_t file_size = load_le<std::int32_t>(header, kBmpFileSizeOffset);
  return file_size < static_cast<std::int32_t>(kBmpCheckedBytes) ? -1 : file_size;
}

// The length of BMP data to store, or npos when the upload is rejected.
std::size_t check_bmp(Bytes data) noexcept {
  if (data.size() < kBmpCheckedBytes) return std::string_view::npos;
  const std::int32_t file_size = bmp_file_size(data.data());
  // A file-size field beyond the received data would store a cut picture.
  if (file_size < 0 || static_cast<std::size_t>(file_size) > data.size()) return std::string_view::npos;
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

bool PictureFileCheck::feed(Bytes chunk) noexcept {
  if (failed_ || chunk.empty()) return !failed_;
  if (chunk.size() > kLargestPicture - seen_) {
    failed_ = true;
    return false;
  }
  const bool alive = type_ == QORN_PICTURE_JPEG  ? feed_jpeg(chunk)
                     : type_ == QORN_PICTURE_BMP ? feed_bmp(chunk)
                                                 : false;
  seen_ += chunk.size();
  previous_ = chunk.back();
  failed_ = !alive;
  return alive;
}

bool PictureFileCheck::feed_jpeg(Bytes chunk) noexcept {
  const std::size_t base = seen_;
  std::size_t end_scan_from = 0;
  if (frame_ == kNone) {
    const std::size_t at = find_pair_end(chunk, 0, previous_, kStartOfFrame0);
    if (at == std::string_view::npos) return true;
    frame_ = base + at - 1;  // at is 0 when the pair began in the last chunk
    // The frame's own pair is no end-of-image pair; the scan for one goes
    // on from its second byte, as the upload's scan does from the frame.
    end_scan_from = at + 1;
  }
  // The size bytes: frame + 5 to frame + 8.
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = frame_ + 5 + i;
    if (at >= base && at < base + chunk.size()) {
      size_[i] = chunk[at - base];
      size_seen_ = i + 1;
    }
  }
  if (size_seen_ == 4 && !size_bytes_fit()) return false;
  // Once the end-of-image pair was seen, any byte after it means the upload
  // would have stored less than the file.
  if (end_ != kNone) return false;
  const std::size_t end = find_pair_end(chunk, end_scan_from, previous_, kEndOfImage);
  if (end == std::string_view::npos) return true;
  end_ = base + end - 1;
  return end + 1 == chunk.size();
}

bool PictureFileCheck::size_bytes_fit() const noexcept {
  return load_be16(&size_[0]) == kRequiredHeight && load_be16(&size_[2]) == kRequiredWidth;
}

bool PictureFileCheck::feed_bmp(Bytes chunk) noexcept {
  const std::size_t base = seen_;
  if (base < kBmpCheckedBytes) {
    std::memcpy(header_ + base, chunk.data(), std::min(kBmpCheckedBytes - base, chunk.size()));
  }
  if (base + chunk.size() < kBmpCheckedBytes) return true;
  const std::int32_t file_size = bmp_file_size(header_);
  return file_size >= 0 && base + chunk.size() <= static_cast<std::size_t>(file_size);
}

bool PictureFileCheck::passed() const noexcept {
  if (failed_) return false;
  if (type_ == QORN_PICTURE_JPEG) {
    return frame_ != kNone && size_seen_ == 4 && size_bytes_fit() && (end_ == kNone || end_ + 2 == seen_);
  }
  if (type_ == QORN_PICTURE_BMP) {
    const std::int32_t file_size = seen_ >= kBmpCheckedBytes ? bmp_file_size(header_) : -1;
    return file_size >= 0 && static_cast<std::size_t>(file_size) == seen_;
  }
  return false;
}

}  // namespace qorn::upload

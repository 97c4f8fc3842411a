// libFuzzer target: any byte string as a received upload body, through the
// picture checks alone. Nothing is written, so it runs fast enough for deep
// runs; the storing target covers the write.
//
// The checks' verdict is compared with a second, deliberately plain reading
// of the same rules written here: byte-by-byte loops, no shared code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "picture_check.h"
#include "picture_upload.h"

namespace {

using qorn::upload::PictureSpan;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// First offset of text among the body's bytes before its first zero byte.
std::size_t first_text(const std::uint8_t* body, std::size_t size, const char* text, std::size_t text_size) {
  std::size_t usable = 0;
  while (usable < size && body[usable] != 0) ++usable;
  for (std::size_t at = 0; at + text_size <= usable; ++at) {
    std::size_t k = 0;
    while (k < text_size && body[at + k] == static_cast<std::uint8_t>(text[k])) ++k;
    if (k == text_size) return at;
  }
  return kNone;
}

// First offset >= from where 0xFF, second stand, both inside data.
std::size_t first_pair(const std::uint8_t* data, std::size_t size, std::size_t from, std::uint8_t second) {
  for (std::size_t at = from; at + 1 < size; ++at) {
    if (data[at] == 0xFF && data[at + 1] == second) return at;
  }
  return kNone;
}

std::int32_t le32(const std::uint8_t* p) {
  const std::uint32_t v =
      std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  return static_cast<std::int32_t>(v);
}

PictureSpan expected(const std::uint8_t* body, std::size_t size) {
  // A part's content-type text, then CR LF CR LF, then the picture.
  if (std::size_t match = first_text(body, size, "image/jpeg", 10); match != kNone) {
    const std::size_t start = match + 10 + 4;
    if (start >= size) return {};
    const std::uint8_t* data = body + start;
    const std::size_t available = size - start;
    // Judged by the first baseline frame header: height, then width, both
    // big-endian, 5 and 7 bytes behind its marker; all four bytes received.
    const std::size_t frame = first_pair(data, available, 0, 0xC0);
    if (frame == kNone || frame + 8 >= available) return {};
    const unsigned height = unsigned{data[frame + 5]} << 8 | data[frame + 6];
    const unsigned width = unsigned{data[frame + 7]} << 8 | data[frame + 8];
    if (width != 1920 || height != 1080) return {};
    // Stored up to and with the first end-of-image marker from the frame on,
    // or to the end of the body when there is none.
    const std::size_t end = first_pair(data, available, frame, 0xD9);
    return {QORN_PICTURE_JPEG, start, end == kNone ? available : end + 2};
  }
  if (std::size_t match = first_text(body, size, "image/bmp", 9); match != kNone) {
    const std::size_t start = match + 9 + 4;
    if (start >= size || size - start < 26) return {};
    const std::uint8_t* data = body + start;
    if (data[0] != 'B' || data[1] != 'M') return {};
    if (le32(data + 18) != 1920 || le32(data + 22) != 1080) return {};
    // The file-size field says how much to store; a value below the 26
    // header bytes just checked (negative included) or beyond the received
    // bytes is refused rather than cut.
    const std::int32_t file_size = le32(data + 2);
    if (file_size < 26 || static_cast<std::size_t>(file_size) > size - start) return {};
    return {QORN_PICTURE_BMP, start, static_cast<std::size_t>(file_size)};
  }
  return {};
}

}  // namespace

// libFuzzer's entry point; declared here, as libFuzzer ships no header for it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PictureSpan got = qorn::upload::find_picture(std::span<const unsigned char>(data, size));
  if (got.type != QORN_PICTURE_NONE && got.type != QORN_PICTURE_JPEG && got.type != QORN_PICTURE_BMP)
    std::abort();
  // What would be stored lies inside the received bytes.
  if (got.type != QORN_PICTURE_NONE && (got.offset > size || got.length > size - got.offset)) std::abort();
  const PictureSpan want = expected(data, size);
  if (got.type != want.type) std::abort();
  if (got.type != QORN_PICTURE_NONE && (got.offset != want.offset || got.length != want.length)) std::abort();
  return 0;
}

// Locating and checking the picture inside a received upload body.
//
// The multipart structure is not parsed: the picture starts a fixed distance
// behind its part's content-type text, and only its own header tells its
// size. Every read stays inside the received bytes.
#pragma once

#include <cstddef>
#include <span>

namespace qorn::upload {

inline constexpr int kRequiredWidth = 1920;
inline constexpr int kRequiredHeight = 1080;

// Where the picture to store lies in the body; type 0 means rejected.
struct PictureSpan {
  int type = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
};

PictureSpan find_picture(std::span<const unsigned char> body) noexcept;

// No upload stores more than its body buffer holds (kBodyBufferSize).
inline constexpr std::size_t kLargestPicture = 0xA00200;

// Judges a file, as its bytes pass by in order, by the rules an upload's
// picture is judged by: it passes when it is a picture of the given type
// (QORN_PICTURE_JPEG or QORN_PICTURE_BMP) that an upload of exactly these
// bytes would have stored whole, no byte more or less. So a file that
// passes is one an upload could have put at the picture's name. Nothing is
// kept but a few header bytes: any chunking gives the same verdict.
//   JPEG: the first FF C0 pair's frame says 1920 x 1080, and the first
//         FF D9 pair from that frame on is the file's last two bytes (or
//         there is none);
//   BMP:  "BM", width 1920, height 1080 (bottom-up), and the file-size
//         field is the file's size.
class PictureFileCheck {
 public:
  explicit PictureFileCheck(int type) noexcept : type_(type) {}
  // The next bytes of the file; false once the file can no longer pass
  // (later bytes cannot mend it, so the reader may stop).
  bool feed(std::span<const unsigned char> chunk) noexcept;
  // The verdict on the bytes fed so far, taken as the whole file.
  bool passed() const noexcept;

 private:
  bool feed_jpeg(std::span<const unsigned char> chunk) noexcept;
  bool feed_bmp(std::span<const unsigned char> chunk) noexcept;
  bool size_bytes_fit() const noexcept;

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  int type_;
  bool failed_ = false;
  std::size_t seen_ = 0;  // bytes fed so far
  int previous_ = -1;     // the byte before the next chunk, -1 at the start
  // JPEG: where the frame marker and the end-of-image pair stand, and the
  // frame's four size bytes.
  std::size_t frame_ = kNone;
  std::size_t end_ = kNone;
  unsigned char size_[4] = {};
  std::size_t size_seen_ = 0;
  // BMP: the header bytes that the check reads.
  unsigned char header_[26] = {};
};

}  // namespace qorn::upload

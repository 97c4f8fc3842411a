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

}  // namespace qorn::upload

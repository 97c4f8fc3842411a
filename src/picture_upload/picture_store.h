// Replacing a stored picture file so that it is never seen half-written.
#pragma once

#include <cstddef>
#include <span>

namespace qorn::upload {

inline constexpr char kImageDir[] = "/var/www/images";
inline constexpr char kJpegPath[] = "/var/www/images/CustomImage.jpg";
inline constexpr char kBmpPath[] = "/var/www/images/CustomImage.bmp";

// Writes bytes to a temporary file beside path, syncs it and renames it over
// path. A new file gets mode 0644, an existing file keeps its mode. On any
// failure the temporary file is removed, path is left as it was, and the
// result is false.
bool replace_file(const char* path, std::span<const unsigned char> bytes) noexcept;

}  // namespace qorn::upload

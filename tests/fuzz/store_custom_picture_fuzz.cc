// libFuzzer target: any byte string as a received upload body. Run it under
// qorn_sandbox, since accepted pictures are written to /var/www/images.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "picture_upload.h"

// libFuzzer's entry point; declared here, as libFuzzer ships no header for it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int type = store_custom_picture(data, size);
  if (type == QORN_PICTURE_NONE) return 0;
  if (type != QORN_PICTURE_JPEG && type != QORN_PICTURE_BMP) std::abort();
  // A stored picture is always a slice of the received bytes.
  std::ifstream in(
      type == QORN_PICTURE_JPEG ? "/var/www/images/CustomImage.jpg" : "/var/www/images/CustomImage.bmp",
      std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (!in.good() && !in.eof()) std::abort();
  if (body.find(stored) == std::string_view::npos) std::abort();
  return 0;
}

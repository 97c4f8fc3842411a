// Judging a whole file by the upload's picture rules, as its bytes pass by:
// the verdict is the upload's own (an upload of exactly these bytes stores
// exactly these bytes), however the file is cut into chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "picture_check.h"
#include "picture_upload.h"
#include "test_support.h"
#include "upload_fixtures.h"

namespace qorn::test {
namespace {

using upload::PictureFileCheck;

// Feeds the file in pieces of chunk bytes and stops at the first refusal. chunk must be above
// zero, since the loop advances by it.
bool judged(int type, const std::string& file, std::size_t chunk) {
  PictureFileCheck check(type);
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  for (std::size_t at = 0; at < file.size(); at += chunk) {
    // The last piece is cut to what remains: ten bytes in chunks of 3 go in as 3, 3, 3 and 1.
    if (!check.feed(std::span(bytes + at, std::min(chunk, file.size() - at)))) return false;
  }
  // An empty file never reaches feed, so this call alone must refuse it.
  return check.passed();
}

// What the upload's own check says: the body's part of this type holding
// exactly the file, and the length it would store.
bool upload_stores_whole(int type, const std::string& file) {
  // Any type but JPEG is labelled image/bmp here, so QORN_PICTURE_NONE must not be passed in.
  const std::string body =
      std::string(type == QORN_PICTURE_JPEG ? "image/jpeg" : "image/bmp") + "\r\n\r\n" + file;
  const upload::PictureSpan found =
      upload::find_picture(std::span(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
  // The length must match as well: a picture found in only the leading part of the file would be
  // stored without the rest.
  return found.type == type && found.length == file.size();
}

// Builds a baseline JPEG frame header (SOF0). Its length field, 0x11, is 17: 2 for itself, 1 for
// the precision, 4 for the size and 10 for the components.
std::string frame(std::uint16_t width, std::uint16_t height) {
  // The explicit count keeps the zero byte; a plain literal would end after FF C0.
  std::string f("\xFF\xC0\x00\x11\x08", 5);
  // Height comes before width, high byte first: 1920 by 1080 gives 04 38 07 80.
  f += {static_cast<char>(height >> 8), static_cast<char>(height & 0xFF), static_cast<char>(width >> 8),
        static_cast<char>(width & 0xFF)};
  return f + std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
}

TEST(PictureFileCheck, JudgesAFileAsAnUploadOfItWouldBeJudged) {
  const std::string jpeg = real_picture(1920, 1080, "JPEG:");
  const std::string bmp = real_picture(1920, 1080, "BMP3:", {"-type", "truecolor"});
  // With an empty picture, size() - 2 in the rows below would wrap around and they would judge
  // empty strings.
  ASSERT_FALSE(jpeg.empty());
  ASSERT_FALSE(bmp.empty());
  const std::string soi = "\xFF\xD8";
  const std::string eoi = "\xFF\xD9";
  std::string oversized = tiny_jpeg(1920, 1080);
  oversized.resize(oversized.size() - 2);  // no end pair: stored to the end
  // One byte over the limit. The filler holds no FF, so it cannot form an end pair that would
  // shorten the picture.
  oversized.resize(upload::kLargestPicture + 1, '\x11');
  struct Row {
    const char* name;
    int type;
    // The verdict expected from both the upload's search and the chunked check.
    bool passes;
    std::string file;
  } rows[] = {
      {"a real JPEG", QORN_PICTURE_JPEG, true, jpeg},
      {"the smallest JPEG", QORN_PICTURE_JPEG, true, tiny_jpeg(1920, 1080)},
      {"a JPEG without its end pair", QORN_PICTURE_JPEG, true, jpeg.substr(0, jpeg.size() - 2)},
      {"a JPEG ending in a lone FF", QORN_PICTURE_JPEG, true, jpeg.substr(0, jpeg.size() - 1)},
      {"an end pair before the frame", QORN_PICTURE_JPEG, true, soi + eoi + frame(1920, 1080) + "data" + eoi},
      {"bytes after the end pair", QORN_PICTURE_JPEG, false, jpeg + "root:x:0:0"},
      {"an end pair inside the frame header", QORN_PICTURE_JPEG, false,
       soi + std::string("\xFF\xC0\xFF\xD9\x08\x04\x38\x07\x80", 9) + "rest"},
      {"a portrait JPEG", QORN_PICTURE_JPEG, false, tiny_jpeg(1080, 1920)},
      {"a thumbnail's frame first", QORN_PICTURE_JPEG, false,
       soi + frame(160, 120) + eoi + frame(1920, 1080) + eoi},
      {"a frame cut in its size bytes", QORN_PICTURE_JPEG, false, soi + frame(1920, 1080).substr(0, 8)},
      {"no frame at all", QORN_PICTURE_JPEG, false, "root:$6$hash:19000:0:99999:7:::\n"},
      {"nothing", QORN_PICTURE_JPEG, false, ""},
      {"a BMP taken for a JPEG", QORN_PICTURE_JPEG, false, bmp},
      {"more than any upload stores", QORN_PICTURE_JPEG, false, oversized},
      {"a real BMP", QORN_PICTURE_BMP, true, bmp},
      {"the smallest BMP", QORN_PICTURE_BMP, true, tiny_bmp(1920, 1080)},
      {"a BMP longer than its file-size field", QORN_PICTURE_BMP, false, bmp + "x"},
      {"a BMP shorter than its file-size field", QORN_PICTURE_BMP, false, tiny_bmp(1920, 1080, 27)},
      {"a file-size field below the header", QORN_PICTURE_BMP, false, tiny_bmp(1920, 1080, 25)},
      {"a top-down BMP", QORN_PICTURE_BMP, false, tiny_bmp(1920, -1080)},
      {"a BMP header cut short", QORN_PICTURE_BMP, false, tiny_bmp(1920, 1080).substr(0, 25)},
      {"a JPEG taken for a BMP", QORN_PICTURE_BMP, false, jpeg},
      {"no type", QORN_PICTURE_NONE, false, jpeg},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows with no type or above the limit are judged by the chunked check alone; a file of
    // exactly the limit is still compared with the upload.
    if (row.type != QORN_PICTURE_NONE && row.file.size() <= upload::kLargestPicture) {
      EXPECT_EQ(row.passes, upload_stores_whole(row.type, row.file)) << "the table disagrees with the upload";
    }
    // A pair or the size bytes split between chunks anywhere.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                              std::size_t{65536}, std::max<std::size_t>(row.file.size(), 1)}) {
      // A 1920 by 1080 BMP at three bytes a pixel has 6,220,800 bytes of pixels, so it is fed only
      // in chunks of 7, 65536 and its whole size.
      if (chunk < 4 && row.file.size() > 4'000'000) continue;  // the same, only slower
      EXPECT_EQ(row.passes, judged(row.type, row.file, chunk)) << "in chunks of " << chunk;
    }
  }
}

}  // namespace
}  // namespace qorn::test

// Finding, checking and storing the picture of an upload body.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "picture_upload.h"
#include "test_support.h"
#include "upload_fixtures.h"

namespace qorn::test {
namespace {

constexpr char kJpeg[] = "/var/www/images/CustomImage.jpg";
constexpr char kBmp[] = "/var/www/images/CustomImage.bmp";

struct Upload {
  std::string body;
  std::size_t received;  // bytes handed to the check; body may hold more
  std::string stored;    // expected file content when a picture is stored
};

// The size is taken before the move: the braces are evaluated left to right, so a body.size()
// written there would read a string already moved from.
Upload whole(std::string body, std::string stored = {}) {
  std::size_t n = body.size();
  return {std::move(body), n, std::move(stored)};
}

struct Case {
  const char* name;
  // A function, not a finished body, because the table is built before main, while real_picture
  // needs the folders that SetUp prepares for the test.
  std::function<Upload()> make;
  int expected;
};

// GoogleTest finds this by argument lookup and prints the case name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string exif_thumbnail_jpeg(const std::string& main_jpeg) {
  // An Exif segment after the image start that holds a small JPEG, whose
  // frame header comes before the main one.
  const std::string thumb = real_picture(160, 90, "JPEG:");
  std::string app1 = "Exif";
  app1 += std::string("\0\0", 2) + thumb;
  // The segment length counts its own two bytes but not the marker, and is stored high byte first:
  // 1000 bytes of app1 give 1002, written as 03 EA. It has to stay within 65535, so the thumbnail
  // must be small.
  const std::size_t len = app1.size() + 2;
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>(len >> 8);
  seg += static_cast<char>(len & 0xFF);
  // The segment goes between the two bytes of the image start and the rest, so a search from the
  // front meets the 160x90 frame header first.
  return main_jpeg.substr(0, 2) + seg + app1 + main_jpeg.substr(2);
}

const Case kCases[] = {
    {"RealBaselineJpeg",
     [] {
       auto pic = real_picture(1920, 1080, "JPEG:");
       return whole(multipart("image/jpeg", pic), pic);
     },
     QORN_PICTURE_JPEG},
    {"Real24BitBmp",
     [] {
       auto pic = real_picture(1920, 1080, "BMP3:", {"-type", "truecolor"});
       return whole(multipart("image/bmp", pic), pic);
     },
     QORN_PICTURE_BMP},
    {"RealProgressiveJpeg",
     [] {
       // Interlaced encoding writes the progressive frame marker FF C2 instead of the baseline FF
       // C0, so the right size alone is not enough.
       return whole(multipart("image/jpeg", real_picture(1920, 1080, "JPEG:", {"-interlace", "JPEG"})));
     },
     QORN_PICTURE_NONE},
    {"RealPortraitJpeg", [] { return whole(multipart("image/jpeg", real_picture(1080, 1920, "JPEG:"))); },
     QORN_PICTURE_NONE},
    {"RealJpeg1920x1200", [] { return whole(multipart("image/jpeg", real_picture(1920, 1200, "JPEG:"))); },
     QORN_PICTURE_NONE},
    {"RealBmp1920x1200",
     [] {
       return whole(multipart("image/bmp", real_picture(1920, 1200, "BMP3:", {"-type", "truecolor"})));
     },
     QORN_PICTURE_NONE},
    {"JudgedByExifThumbnail",
     [] { return whole(multipart("image/jpeg", exif_thumbnail_jpeg(real_picture(1920, 1080, "JPEG:")))); },
     QORN_PICTURE_NONE},
    {"EndMarkerBeforeFrameDoesNotEndFile",
     [] {
       // The second marker already ends an image, yet the whole picture is expected: an end found
       // ahead of the frame header must not cut it.
       auto pic = "\xFF\xD8\xFF\xD9" + tiny_jpeg(1920, 1080).substr(2);
       return whole(multipart("image/jpeg", pic), pic);
     },
     QORN_PICTURE_JPEG},
    {"NoEndMarkerStoresToEndOfBody",
     [] {
       auto pic = tiny_jpeg(1920, 1080);
       // Drops the closing FF D9. With no end to find, the stored file also takes in the multipart
       // trailer.
       pic.resize(pic.size() - 2);
       return whole(multipart("image/jpeg", pic), pic + multipart_trailer());
     },
     QORN_PICTURE_JPEG},
    {"EndMarkerPastReceivedBytesIsNotSeen",
     [] {
       auto body = multipart("image/jpeg", tiny_jpeg(1920, 1080));
       // cut is the position of FF, so cut + 1 received bytes include it but not D9. The data
       // starts 14 bytes after the place where the type is found: 10 for image/jpeg and 4 for two
       // line ends.
       const std::size_t cut = body.find("\xFF\xD9");
       return Upload{body, cut + 1,
                     body.substr(body.find("image/jpeg") + 14, cut + 1 - body.find("image/jpeg") - 14)};
     },
     QORN_PICTURE_JPEG},
    {"DataStartNeedNotBeImageStart",
     [] {
       auto pic = "junk" + tiny_jpeg(1920, 1080).substr(2);
       return whole(multipart("image/jpeg", pic), pic);
     },
     QORN_PICTURE_JPEG},
    {"NoFrameMarker", [] { return whole(multipart("image/jpeg", std::string("\xFF\xD8\xFF\xD9", 4))); },
     QORN_PICTURE_NONE},
    {"FrameSizeBytesPastReceivedBytes",
     [] {
       auto body = multipart("image/jpeg", tiny_jpeg(1920, 1080));
       // From FF C0 on, eight bytes reach the high byte of the width; its low byte is the first
       // one not received.
       return Upload{body, body.find("\xFF\xC0") + 8, {}};
     },
     QORN_PICTURE_NONE},
    {"JpegTextWinsOverValidBmpPart",
     [] {
       // The JPEG type decides first and its part holds no frame, so the result is a rejection
       // even though the BMP part would pass alone.
       return whole(multipart("image/jpeg", "not a picture") +
                    multipart("image/bmp", real_picture(1920, 1080, "BMP3:", {"-type", "truecolor"})));
     },
     QORN_PICTURE_NONE},
    {"BmpPartBeforeJpegPart",
     [] {
       auto pic = tiny_jpeg(1920, 1080);
       return whole(multipart("image/bmp", "BM without zero bytes") + multipart("image/jpeg", pic), pic);
     },
     QORN_PICTURE_JPEG},
    {"ZeroByteBeforeContentTypeHidesPicture",
     [] {
       // The length 3 keeps the zero byte in the string. The search for a type stops there,
       // although the JPEG behind it is valid.
       return whole(multipart("text/plain", std::string("a\0b", 3)) +
                    multipart("image/jpeg", tiny_jpeg(1920, 1080)));
     },
     QORN_PICTURE_NONE},
    {"ContentTypePastReceivedBytesIsNotSeen",
     [] {
       auto body = multipart("image/jpeg", tiny_jpeg(1920, 1080));
       return Upload{body, body.find("image/jpeg") + 9, {}};
     },
     QORN_PICTURE_NONE},
    {"NoContentType", [] { return whole(multipart("application/octet-stream", tiny_jpeg(1920, 1080))); },
     QORN_PICTURE_NONE},
    {"CaseMattersInContentType", [] { return whole(multipart("image/JPEG", tiny_jpeg(1920, 1080))); },
     QORN_PICTURE_NONE},
    {"EmptyBody",
     [] {
       return Upload{{}, 0, {}};
     },
     QORN_PICTURE_NONE},
    {"BmpTopDown", [] { return whole(multipart("image/bmp", tiny_bmp(1920, -1080))); }, QORN_PICTURE_NONE},
    {"BmpPortrait", [] { return whole(multipart("image/bmp", tiny_bmp(1080, 1920))); }, QORN_PICTURE_NONE},
    {"BmpWithoutSignature",
     [] {
       auto pic = tiny_bmp(1920, 1080);
       pic[1] = 'A';
       return whole(multipart("image/bmp", pic));
     },
     QORN_PICTURE_NONE},
    {"BmpHeaderCutShort",
     [] {
       auto body = multipart("image/bmp", tiny_bmp(1920, 1080));
       // One byte short of the 26 that the check reads, which loses the top byte of the height.
       return Upload{body, body.find("BM") + 25, {}};
     },
     QORN_PICTURE_NONE},
    {"BmpFileSizeSmallerStoresCut",
     [] {
       auto pic = real_picture(1920, 1080, "BMP3:", {"-type", "truecolor"});
       auto cut = pic;
       // The file size is at bytes 2 to 5, low byte first, so 100, 0, 0, 0 means 100. The store
       // goes by this field and keeps only the first 100 bytes.
       cut[2] = 100;
       cut[3] = cut[4] = cut[5] = 0;
       return whole(multipart("image/bmp", cut), cut.substr(0, 100));
     },
     QORN_PICTURE_BMP},
    {"BmpFileSizeExactlyReceived",
     [] {
       auto body = multipart("image/bmp", tiny_bmp(1920, 1080, 30) + "abcd");
       // 26 header bytes and abcd make 30, which equals both the field and the received count: the
       // largest size accepted.
       return Upload{body, body.find("BM") + 30, tiny_bmp(1920, 1080, 30) + "abcd"};
     },
     QORN_PICTURE_BMP},
    {"BmpFileSizeBeyondReceived",
     [] {
       auto body = multipart("image/bmp", tiny_bmp(1920, 1080, 31) + "abcd");
       // The field says 31 but only 30 picture bytes were received. The body string holds more,
       // which must not count.
       return Upload{body, body.find("BM") + 30, {}};
     },
     QORN_PICTURE_NONE},
    {"BmpFileSizeNegative", [] { return whole(multipart("image/bmp", tiny_bmp(1920, 1080, -26))); },
     QORN_PICTURE_NONE},
    // The check has read 26 header bytes: a smaller file size contradicts
    // them and would store an empty or headless picture.
    {"BmpFileSizeZero", [] { return whole(multipart("image/bmp", tiny_bmp(1920, 1080, 0) + "abcd")); },
     QORN_PICTURE_NONE},
    {"BmpFileSizeBelowHeader",
     [] { return whole(multipart("image/bmp", tiny_bmp(1920, 1080, 25) + "abcd")); }, QORN_PICTURE_NONE},
    {"BmpFileSizeHeaderOnlyStoresHeader",
     [] {
       return whole(multipart("image/bmp", tiny_bmp(1920, 1080, 26) + "abcd"), tiny_bmp(1920, 1080, 26));
     },
     QORN_PICTURE_BMP},
};

class StoreCustomPicture : public ::testing::TestWithParam<Case> {
 protected:
  // Runs before each case, so a picture left by an earlier one cannot upset the file checks.
  void SetUp() override {
    ASSERT_TRUE(remove_all_ipc());
    ASSERT_TRUE(fresh_device_folders());
  }
};

TEST_P(StoreCustomPicture, ResultAndStoredFile) {
  const Upload up = GetParam().make();
  ASSERT_LE(up.received, up.body.size());
  // Only the received bytes may be read: the copy ends there, so an
  // address sanitizer build catches any read beyond.
  std::vector<unsigned char> received(up.body.begin(),
                                      up.body.begin() + static_cast<std::ptrdiff_t>(up.received));
  const int type = store_custom_picture(received.data(), received.size());
  ASSERT_EQ(GetParam().expected, type);

  const bool jpeg = type == QORN_PICTURE_JPEG;
  const bool bmp = type == QORN_PICTURE_BMP;
  EXPECT_EQ(jpeg, file_exists(kJpeg));
  EXPECT_EQ(bmp, file_exists(kBmp));
  if (type != QORN_PICTURE_NONE) {
    const std::string stored = read_file(jpeg ? kJpeg : kBmp);
    EXPECT_EQ(up.stored.size(), stored.size());
    // Compared as a bool, so a mismatch does not print the pictures; a 1920x1080 BMP of 3 bytes a
    // pixel is over 6 MB.
    EXPECT_TRUE(up.stored == stored);
    struct stat st {};
    ASSERT_EQ(0, ::stat(jpeg ? kJpeg : kBmp, &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
  }
  // Nothing but the picture itself is left in the folder.
  EXPECT_EQ(type == QORN_PICTURE_NONE ? 0u : 1u, image_dir_entries().size());
}

INSTANTIATE_TEST_SUITE_P(Bodies, StoreCustomPicture, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

int store(const std::string& body) {
  auto b = bytes(body);
  return store_custom_picture(b.data(), b.size());
}

class StoreCustomPictureSequence : public FreshDevice {};

TEST_F(StoreCustomPictureSequence, JpegAfterBmpLeavesBmpBeside) {
  const auto bmp = tiny_bmp(1920, 1080);
  const auto jpeg = tiny_jpeg(1920, 1080);
  ASSERT_EQ(QORN_PICTURE_BMP, store(multipart("image/bmp", bmp)));
  // Storing one type does not remove the file of the other, so both pictures stand side by side
  // afterwards.
  ASSERT_EQ(QORN_PICTURE_JPEG, store(multipart("image/jpeg", jpeg)));
  EXPECT_EQ(bmp, read_file(kBmp));
  EXPECT_EQ(jpeg, read_file(kJpeg));
}

TEST_F(StoreCustomPictureSequence, ReplacingKeepsModeAndRejectionKeepsPicture) {
  ASSERT_TRUE(write_file(kJpeg, "old picture"));
  // 0600 differs from the 0644 of a new picture, so the last check can tell a kept mode from a
  // default one.
  ASSERT_EQ(0, ::chmod(kJpeg, 0600));
  EXPECT_EQ(QORN_PICTURE_NONE, store(multipart("image/jpeg", tiny_jpeg(1920, 1200))));
  EXPECT_EQ("old picture", read_file(kJpeg));

  const auto jpeg = tiny_jpeg(1920, 1080);
  ASSERT_EQ(QORN_PICTURE_JPEG, store(multipart("image/jpeg", jpeg)));
  EXPECT_EQ(jpeg, read_file(kJpeg));
  struct stat st {};
  ASSERT_EQ(0, ::stat(kJpeg, &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// A store that cannot be completed is a failure, and the previous picture
// stays whole.
class StoreCustomPictureFailure : public FreshDevice {};

TEST_F(StoreCustomPictureFailure, FullDiskKeepsOldPicture) {
  // A small file system of its own over the images folder (private to this
  // test's mount namespace).
  ASSERT_EQ(0, ::mount("tmpfs", "/var/www/images", "tmpfs", 0, "size=64k"));
  // Written after the mount, since the new file system hides what the folder held before.
  ASSERT_TRUE(write_file(kBmp, "old picture"));
  const auto big = real_picture(1920, 1080, "BMP3:", {"-type", "truecolor"});
  // If the picture fitted into 64 KiB, the store could succeed and the test would prove nothing
  // about a full disk.
  ASSERT_GT(big.size(), 64u * 1024);
  EXPECT_EQ(QORN_PICTURE_NONE, store(multipart("image/bmp", big)));
  EXPECT_EQ("old picture", read_file(kBmp));
  EXPECT_EQ(std::vector<std::string>{"CustomImage.bmp"}, image_dir_entries());
}

TEST_F(StoreCustomPictureFailure, MissingFolder) {
  // rmdir only removes an empty folder, so this relies on SetUp leaving no picture in it.
  ASSERT_EQ(0, ::rmdir("/var/www/images"));
  EXPECT_EQ(QORN_PICTURE_NONE, store(multipart("image/jpeg", tiny_jpeg(1920, 1080))));
  EXPECT_FALSE(file_exists("/var/www/images"));
}

}  // namespace
}  // namespace qorn::test

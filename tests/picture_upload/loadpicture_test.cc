// The responder's request loop over a real FastCGI connection.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "fcgi_client.h"
#include "test_support.h"
#include "upload_fixtures.h"
#include "upload_request.h"

namespace qorn::test {
namespace {

const std::string kSuccess =
    "STATUS: 200\r\nContent-Type: text/plain; charset=UTF-8\n\n{\"STATUS\":\"OK\",\n";
const std::string kFailure =
    "STATUS: 400\r\nContent-Type: text/plain; charset=UTF-8\n\n{\"STATUS\":\"301\",\n";
constexpr char kJpeg[] = "/var/www/images/CustomImage.jpg";
constexpr char kBmp[] = "/var/www/images/CustomImage.bmp";
constexpr std::size_t kLimit = upload::kBodyBufferSize;

FcgiParams upload_params(std::optional<std::string> length,
                         std::optional<std::string> uri = "/cgi/loadpicture.cgi") {
  FcgiParams p = {{"REQUEST_METHOD", "POST"},
                  {"CONTENT_TYPE", "multipart/form-data; boundary=----WebKitFormBoundaryq7Xa2b"}};
  if (uri) p.emplace_back("REQUEST_URI", *uri);
  if (length) p.emplace_back("CONTENT_LENGTH", *length);
  return p;
}

// The smallest body holding an acceptable picture: 39 bytes.
const std::string kTinyBody = "image/bmp\r\n\r\n" + tiny_bmp(1920, 1080);

class LoadPicture : public FreshDevice {
 protected:
  void SetUp() override {
    QORN_REQUIRE_BUILT_PROGRAMS();
    FreshDevice::SetUp();
    app_.emplace(bin_path("loadpicture"));
    ASSERT_TRUE(app_->running());
  }
  std::optional<std::string> send(const FcgiParams& params, const std::string& body) {
    return fcgi_request(app_->socket_path(), params, body);
  }
  std::optional<std::string> send_upload(const std::string& body) {
    return send(upload_params(std::to_string(body.size())), body);
  }
  std::optional<FcgiApp> app_;
};

TEST_F(LoadPicture, ContentLengthDecidesWhatIsRead) {
  const std::string bmp = real_picture(1920, 1080, "BMP3:", {"-type", "truecolor"});
  std::string at_limit = multipart("image/bmp", bmp);
  ASSERT_LT(at_limit.size(), kLimit);
  at_limit.resize(kLimit, '-');
  struct Row {
    std::string length;
    std::string body;
    const std::string& reply;
    std::string stored;
  } rows[] = {
      {std::to_string(kLimit), at_limit, kSuccess, bmp},
      {std::to_string(kLimit + 1), at_limit + "-", kFailure, {}},
      {"-1", kTinyBody, kFailure, {}},
      {"-" + std::to_string(kLimit), kTinyBody, kFailure, {}},
      {"99999999999999999999999", kTinyBody, kFailure, {}},
      {"abc", kTinyBody, kFailure, {}},
      {"", kTinyBody, kFailure, {}},
      {" 42xyz", kTinyBody + "xyz", kSuccess, tiny_bmp(1920, 1080)},
      {"+42", kTinyBody + "xyz", kSuccess, tiny_bmp(1920, 1080)},
      {"38", kTinyBody, kFailure, {}},  // the picture's last byte is not read
      // A body that ends early is checked as far as it came.
      {"100", kTinyBody, kSuccess, tiny_bmp(1920, 1080)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("CONTENT_LENGTH=\"") + row.length + "\"");
    ::unlink(kBmp);
    EXPECT_EQ(row.reply, send(upload_params(row.length), row.body));
    EXPECT_EQ(row.stored, read_file(kBmp));
    EXPECT_EQ(row.stored.empty() ? 0u : 1u, image_dir_entries().size());
  }
}

TEST_F(LoadPicture, RejectedThenValidUpload) {
  const std::string wrong = real_picture(1920, 1200, "JPEG:");
  const std::string right = real_picture(1920, 1080, "JPEG:");
  EXPECT_EQ(kFailure, send_upload(multipart("image/jpeg", wrong)));
  EXPECT_FALSE(file_exists(kJpeg));
  EXPECT_EQ(kSuccess, send_upload(multipart("image/jpeg", right)));
  EXPECT_EQ(right, read_file(kJpeg));
}

TEST_F(LoadPicture, ValidUploadThenMissingLength) {
  const std::string first = real_picture(1920, 1080, "JPEG:");
  EXPECT_EQ(kSuccess, send_upload(multipart("image/jpeg", first)));
  const std::string body = multipart("image/jpeg", tiny_jpeg(1920, 1080));
  EXPECT_EQ(kFailure, send(upload_params(std::nullopt), body));
  EXPECT_EQ(first, read_file(kJpeg));
}

// Requests for anything but the upload path are refused and touch nothing,
// whether or not a request has been answered before.
TEST_F(LoadPicture, NotAnUploadIsRefused) {
  const std::string body = multipart("image/bmp", tiny_bmp(1920, 1080));
  const std::optional<std::string> uris[] = {
      std::nullopt, "/cgi/loadpicture.cgi?x=1", "/cgi/loadpicture.cgi/", "/CGI/loadpicture.cgi", "", "/"};
  for (int round = 0; round < 2; ++round) {
    for (const auto& uri : uris) {
      SCOPED_TRACE(uri.value_or("(no REQUEST_URI)"));
      EXPECT_EQ(kFailure, send(upload_params(std::to_string(body.size()), uri), body));
      EXPECT_TRUE(image_dir_entries().empty());
    }
    EXPECT_EQ(kSuccess, send_upload(body));
    ASSERT_EQ(0, ::unlink(kBmp));
  }
}

// The variables as the web server passes a browser's headers. A page of
// another site posts with its own Origin; one that made its own name
// resolve to the device's address (DNS rebinding) names that site in Host
// too, and is refused all the same.
TEST_F(LoadPicture, CrossSiteUploadIsRefused) {
  const std::string body = multipart("image/bmp", tiny_bmp(1920, 1080));
  struct Row {
    const char* origin;
    const char* host;
    const std::string& reply;
  } rows[] = {{"http://127.0.0.1:8081", "127.0.0.1:8080", kFailure},
              {"http://evil.example:18080", "evil.example:18080", kFailure},
              {"http://127.0.0.1:8080", "127.0.0.1:8080", kSuccess}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.origin) + ", Host " + row.host);
    ::unlink(kBmp);
    FcgiParams params = upload_params(std::to_string(body.size()));
    params.emplace_back("HTTP_HOST", row.host);
    params.emplace_back("HTTP_ORIGIN", row.origin);
    EXPECT_EQ(row.reply, send(params, body));
    EXPECT_EQ(&row.reply == &kSuccess, file_exists(kBmp));
  }
}

// The copy in /qorn/ fails for want of room: the reply does not change,
// the previous copy stays whole and nothing is left beside it; the copy of
// the other type is not touched. With room again, the next upload copies.
TEST_F(LoadPicture, FullPersistentFolderKeepsOldCopy) {
  ASSERT_EQ(0, ::mount("tmpfs", "/qorn", "tmpfs", 0, "size=64k"));
  ASSERT_TRUE(write_file("/qorn/CustomImage.bmp", "old copy"));
  ASSERT_TRUE(write_file("/qorn/CustomImage.jpg", "other type"));
  constexpr std::int32_t kSize = 200'000;
  const std::string bmp = tiny_bmp(1920, 1080, kSize) + std::string(kSize - 26, 'p');
  EXPECT_EQ(kSuccess, send_upload(multipart("image/bmp", bmp)));
  EXPECT_EQ(bmp, read_file(kBmp));
  EXPECT_EQ("old copy", read_file("/qorn/CustomImage.bmp"));
  EXPECT_EQ("other type", read_file("/qorn/CustomImage.jpg"));
  EXPECT_EQ((std::vector<std::string>{"CustomImage.bmp", "CustomImage.jpg"}), dir_entries("/qorn"));

  ASSERT_EQ(0, ::mount(nullptr, "/qorn", nullptr, MS_REMOUNT, "size=1m"));
  EXPECT_EQ(kSuccess, send_upload(multipart("image/bmp", bmp)));
  EXPECT_EQ(bmp, read_file("/qorn/CustomImage.bmp"));
  EXPECT_EQ("other type", read_file("/qorn/CustomImage.jpg"));
}

// The responder killed in the middle of the copy into /qorn/ (the bytes
// run into its file-size limit, which ends it with SIGXFSZ) leaves the
// previous persistent copy whole; the leftover goes with the next upload.
// The limit is set while the responder waits for the reload answer, that
// is after the stored picture was written and before the copy begins.
TEST_F(LoadPicture, KilledDuringTheCopyKeepsOldCopyWhole) {
  const std::string qornctl = bin_path("qornctl");
  if (!file_exists(qornctl)) GTEST_SKIP() << "the store set-up needs qornctl, not built";
  ASSERT_EQ(0, run_program({qornctl, "setup"}, "/dev/null"));
  ASSERT_EQ(0, run_program({qornctl, "set", "picture_enable", "1"}, "/dev/null"));
  const int queue = ::msgget(0x55022001, 0);
  ASSERT_GE(queue, 0);
  const std::string old_copy = "old persistent copy";
  ASSERT_TRUE(write_file("/qorn/CustomImage.bmp", old_copy));
  constexpr std::int32_t kSize = 1 << 20;
  const std::string bmp = tiny_bmp(1920, 1080, kSize) + std::string(kSize - 26, 'n');

  std::optional<std::string> reply = "none yet";
  std::thread upload([&] { reply = send_upload(multipart("image/bmp", bmp)); });
  struct {
    long type;
    unsigned char text[288];
  } message{};
  bool requested = false;
  for (int i = 0; i < 10'000 && !requested; ++i) {
    requested = ::msgrcv(queue, &message, sizeof message.text, 16, IPC_NOWAIT) >= 0;
    if (!requested) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(requested);
  constexpr rlim_t kWrittenBeforeKill = 64 * 1024;
  const rlimit no_core{0, 0};
  const rlimit file_size{kWrittenBeforeKill, kWrittenBeforeKill};
  EXPECT_EQ(0, ::prlimit(app_->pid(), RLIMIT_CORE, &no_core, nullptr));
  EXPECT_EQ(0, ::prlimit(app_->pid(), RLIMIT_FSIZE, &file_size, nullptr));
  message.type = 46;
  EXPECT_EQ(0, ::msgsnd(queue, &message, sizeof message.text, 0));
  const int status = app_->wait_exit(std::chrono::seconds(20));
  upload.join();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "wait status " << status;
  EXPECT_EQ(std::nullopt, reply);  // no answer from a killed responder
  EXPECT_EQ(bmp, read_file(kBmp));
  EXPECT_EQ(old_copy, read_file("/qorn/CustomImage.bmp"));
  const std::vector<std::string> left = dir_entries("/qorn");
  ASSERT_EQ(2u, left.size());
  EXPECT_EQ(kWrittenBeforeKill, read_file("/qorn/" + left[0]).size()) << left[0];

  // The web server starts the responder again; its next upload (of the
  // other type) removes the leftover and leaves the old copy alone.
  ASSERT_EQ(0, run_program({qornctl, "set", "picture_enable", "0"}, "/dev/null"));
  app_.emplace(bin_path("loadpicture"));
  ASSERT_TRUE(app_->running());
  EXPECT_EQ(kSuccess, send_upload(multipart("image/jpeg", tiny_jpeg(1920, 1080))));
  EXPECT_EQ((std::vector<std::string>{"CustomImage.bmp", "CustomImage.jpg"}), dir_entries("/qorn"));
  EXPECT_EQ(old_copy, read_file("/qorn/CustomImage.bmp"));
  EXPECT_EQ(tiny_jpeg(1920, 1080), read_file("/qorn/CustomImage.jpg"));
}

// The device's record keys, taken by segments too small for the records, so
// that the responder cannot attach them.
constexpr key_t kRecordKeys[] = {0x23022201, 0x23022401, 0x23050900};

int block_record(key_t key) { return ::shmget(key, 16, IPC_CREAT | IPC_EXCL | 0600); }

class LoadPictureWithoutStore : public FreshDevice {};

TEST_F(LoadPictureWithoutStore, UploadRefusedWhileRecordsMissing) {
  QORN_REQUIRE_BUILT_PROGRAMS();
  const int blocked = block_record(kRecordKeys[0]);
  ASSERT_GE(blocked, 0);
  FcgiApp app(bin_path("loadpicture"), "/var/www/stderr");
  ASSERT_TRUE(app.running());
  const std::string body = multipart("image/jpeg", tiny_jpeg(1920, 1080));
  EXPECT_EQ(kFailure, fcgi_request(app.socket_path(), upload_params(std::to_string(body.size())), body));
  EXPECT_TRUE(image_dir_entries().empty());
  EXPECT_NE(std::string::npos, read_file("/var/www/stderr").find("upload refused"));
}

TEST_F(LoadPictureWithoutStore, AttachingIsRetriedWhenNoRecordIsAttached) {
  QORN_REQUIRE_BUILT_PROGRAMS();
  int blocked[3];
  for (int i = 0; i < 3; ++i) ASSERT_GE(blocked[i] = block_record(kRecordKeys[i]), 0);
  FcgiApp app(bin_path("loadpicture"), "/var/www/stderr");
  ASSERT_TRUE(app.running());
  const std::string body = multipart("image/jpeg", tiny_jpeg(1920, 1080));
  const FcgiParams params = upload_params(std::to_string(body.size()));
  EXPECT_EQ(kFailure, fcgi_request(app.socket_path(), params, body));
  EXPECT_TRUE(image_dir_entries().empty());
  // The store becomes available while the responder runs.
  for (int id : blocked) ASSERT_EQ(0, ::shmctl(id, IPC_RMID, nullptr));
  EXPECT_EQ(kSuccess, fcgi_request(app.socket_path(), params, body));
  EXPECT_EQ(tiny_jpeg(1920, 1080), read_file(kJpeg));
  EXPECT_EQ(tiny_jpeg(1920, 1080), read_file("/qorn/CustomImage.jpg"));
}

}  // namespace
}  // namespace qorn::test

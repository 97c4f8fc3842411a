// Publication of a stored picture: shared fields, the reload request to the
// picture service and its bounded wait, and the copies in /qorn/.
#include "publication.h"

#include <gtest/gtest.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "Qlib_mq.h"
#include "fcgi_client.h"
#include "picture_upload.h"
#include "shm_store.h"
#include "test_support.h"
#include "upload_fixtures.h"

namespace qorn::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQueueKey = 0x55022001;
constexpr char kJpeg[] = "/var/www/images/CustomImage.jpg";
constexpr char kBmp[] = "/var/www/images/CustomImage.bmp";

struct QueueMessage {
  long type;
  unsigned char text[400];
};

int queue_id() { return ::msgget(kQueueKey, 0); }

std::size_t queued_messages() {
  msqid_ds ds{};
  return ::msgctl(queue_id(), IPC_STAT, &ds) == 0 ? ds.msg_qnum : 999;
}

// A picture service of the test's own, speaking straight to the queue: it
// records each request's text and answers with answer_bytes of type 46.
class Service {
 public:
  Service(int answer_bytes, const std::string& record) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int q = queue_id();
    for (;;) {
      QueueMessage m{};
      const ssize_t n = ::msgrcv(q, &m, sizeof m.text, 16, 0);
      if (n < 0) ::_exit(1);
      std::string all = read_file(record);
      all.append(reinterpret_cast<const char*>(m.text), static_cast<std::size_t>(n));
      write_file(record, all);
      QueueMessage a{46, {}};
      ::msgsnd(q, &a, static_cast<std::size_t>(answer_bytes), 0);
    }
  }
  ~Service() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

class Publication : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the device's set-up process leaves things: locks made, queue table
    // filled and the nine queues created.
    ASSERT_EQ(1, qorn_shm_init0());
    ASSERT_EQ(1, qorn_mq_init(1));
    ASSERT_GE(queue_id(), 0);
  }
  const std::string record_ = "/var/www/requests";
};

std::string expected_request() {
  std::string r(288, '\0');
  r[0] = '\x2E';
  r[2] = '\x10';
  return r;
}

TEST_F(Publication, PictureEnableDecidesTheReloadRequest) {
  QORN_REQUIRE_FORK();  // the test's own picture service
  struct Row {
    int enable;
    std::string requests;  // what the service received
  } rows[] = {{0, ""}, {1, expected_request()}, {2, ""}, {255, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE("picture_enable " + std::to_string(row.enable));
    ::unlink(record_.c_str());
    ::unlink("/qorn/CustomImage.jpg");
    qorn_shm_clear_update_state();
    qorn_shm_set_picture_type(0);
    qorn_shm_set_picture_enable(row.enable);
    ASSERT_TRUE(write_file(kJpeg, "stored jpeg"));
    {
      Service service(288, record_);
      publish_custom_picture(QORN_PICTURE_JPEG);
    }
    EXPECT_EQ(row.requests, read_file(record_));
    EXPECT_EQ(0u, queued_messages());
    EXPECT_EQ(2, qorn_shm_get_picture_type());
    EXPECT_EQ(1, qorn_shm_get_update_state());
    EXPECT_EQ("stored jpeg", read_file("/qorn/CustomImage.jpg"));
  }
}

TEST_F(Publication, UpdateStateInProgressIsKept) {
  qorn_shm_set_update_state2();
  ASSERT_TRUE(write_file(kBmp, "stored bmp"));
  publish_custom_picture(QORN_PICTURE_BMP);
  EXPECT_EQ(2, qorn_shm_get_update_state());
  EXPECT_EQ(1, qorn_shm_get_picture_type());
}

TEST_F(Publication, JpegAfterBmpKeepsBothCopies) {
  ASSERT_TRUE(write_file(kBmp, "stored bmp"));
  ASSERT_TRUE(write_file(kJpeg, "stored jpeg"));
  publish_custom_picture(QORN_PICTURE_BMP);
  EXPECT_EQ(1, qorn_shm_get_picture_type());
  publish_custom_picture(QORN_PICTURE_JPEG);
  EXPECT_EQ(2, qorn_shm_get_picture_type());
  EXPECT_EQ("stored bmp", read_file("/qorn/CustomImage.bmp"));
  EXPECT_EQ("stored jpeg", read_file("/qorn/CustomImage.jpg"));
}

TEST_F(Publication, AnswerLengthGivesTheResult) {
  QORN_REQUIRE_FORK();  // the test's own picture service
  struct Row {
    int answer_bytes;
    int result;
  } rows[] = {{288, 1}, {100, 0}, {0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE("answer of " + std::to_string(row.answer_bytes) + " bytes");
    Service service(row.answer_bytes, record_);
    const auto start = Clock::now();
    EXPECT_EQ(row.result, request_picture_reload(0));
    // Any answer ends the wait well before the bound.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(upload::kReloadWaitSeconds / 2));
    EXPECT_EQ(0u, queued_messages());
  }
}

TEST_F(Publication, ArgumentByteIsSent) {
  QORN_REQUIRE_FORK();  // the test's own picture service
  {
    Service service(288, record_);
    EXPECT_EQ(1, request_picture_reload(0x5A));
  }
  std::string expected = expected_request();
  expected[8] = '\x5A';
  EXPECT_EQ(expected, read_file(record_));
}

// A copy cut short by the end of its process (here the file-size limit's
// SIGXFSZ, which ends it in the middle of writing) leaves the previous
// persistent copy whole; the leftover goes with the next upload.
TEST_F(Publication, CopyKilledMidwayKeepsOldCopyWhole) {
  QORN_REQUIRE_FORK();
  QORN_REQUIRE_BUILT_PROGRAMS();  // the next upload goes through the responder
  const std::string old_copy = "old persistent copy";
  ASSERT_TRUE(write_file("/qorn/CustomImage.bmp", old_copy));
  ASSERT_TRUE(write_file(kBmp, std::string(1 << 20, 'n')));
  qorn_shm_set_picture_enable(0);
  constexpr rlim_t kWrittenBeforeKill = 64 * 1024;
  const int status = run_in_child([] {
    const rlimit no_core{0, 0};
    const rlimit file_size{kWrittenBeforeKill, kWrittenBeforeKill};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) return 2;
    publish_custom_picture(QORN_PICTURE_BMP);
    return 0;
  });
  ASSERT_EQ(128 + SIGXFSZ, status);
  EXPECT_EQ(old_copy, read_file("/qorn/CustomImage.bmp"));
  const std::vector<std::string> left = dir_entries("/qorn");
  ASSERT_EQ(2u, left.size());
  EXPECT_EQ(kWrittenBeforeKill, read_file("/qorn/" + left[0]).size()) << left[0];

  FcgiApp app(bin_path("loadpicture"));
  ASSERT_TRUE(app.running());
  const std::string body = multipart("image/jpeg", tiny_jpeg(1920, 1080));
  const FcgiParams params = {{"REQUEST_URI", "/cgi/loadpicture.cgi"},
                             {"CONTENT_LENGTH", std::to_string(body.size())}};
  const auto reply = fcgi_request(app.socket_path(), params, body);
  ASSERT_TRUE(reply);
  EXPECT_NE(std::string::npos, reply->find("STATUS: 200"));
  EXPECT_EQ((std::vector<std::string>{"CustomImage.bmp", "CustomImage.jpg"}), dir_entries("/qorn"));
  EXPECT_EQ(old_copy, read_file("/qorn/CustomImage.bmp"));
  EXPECT_EQ(tiny_jpeg(1920, 1080), read_file("/qorn/CustomImage.jpg"));
}

// A dead picture service costs each upload the bound, not the endpoint.
TEST_F(Publication, NoPictureServiceWaitIsBounded) {
  qorn_shm_set_picture_enable(1);
  ASSERT_TRUE(write_file(kJpeg, "stored jpeg"));
  ::testing::internal::CaptureStderr();
  const auto start = Clock::now();
  publish_custom_picture(QORN_PICTURE_JPEG);
  const auto waited = Clock::now() - start;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(waited, std::chrono::seconds(upload::kReloadWaitSeconds) - std::chrono::milliseconds(50));
  EXPECT_LT(waited, std::chrono::seconds(upload::kReloadWaitSeconds + 5));
  EXPECT_NE(std::string::npos, err.find("No answer from the picture service")) << err;
  EXPECT_EQ(1u, queued_messages());  // the request stays for the service
  EXPECT_EQ("stored jpeg", read_file("/qorn/CustomImage.jpg"));
  // SIGALRM is back to its default once the wait is over.
  struct sigaction now {};
  ASSERT_EQ(0, ::sigaction(SIGALRM, nullptr, &now));
  EXPECT_EQ(SIG_DFL, now.sa_handler);
}

// Requests that no one takes fill the queue; sending then blocks, and the
// bound covers that too.
TEST_F(Publication, FullQueueSendIsBounded) {
  QueueMessage m{16, {}};
  while (::msgsnd(queue_id(), &m, 288, IPC_NOWAIT) == 0) {
  }
  ASSERT_EQ(EAGAIN, errno);
  const std::size_t full = queued_messages();
  const auto start = Clock::now();
  EXPECT_EQ(0, request_picture_reload(0));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(upload::kReloadWaitSeconds + 5));
  EXPECT_EQ(full, queued_messages());
}

}  // namespace
}  // namespace qorn::test

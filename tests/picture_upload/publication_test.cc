// Publication of a stored picture: shared fields, the reload request to the
// picture service and its bounded wait, and the copies in /qorn/.
#include "publication.h"

#include <gtest/gtest.h>
#include <qorn/Qlib_mq.h>
#include <qorn/shm_store.h>
#include <sys/msg.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "picture_upload.h"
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
  Service(int answer_bytes, const std::string& record,
          std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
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
      std::this_thread::sleep_for(delay);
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
  // The timer is disarmed once the wait is over.
  itimerval left{};
  ASSERT_EQ(0, ::getitimer(ITIMER_REAL, &left));
  EXPECT_EQ(0, left.it_value.tv_sec);
  EXPECT_EQ(0, left.it_value.tv_usec);
  EXPECT_EQ(0, left.it_interval.tv_usec);
}

// Answers that came after an earlier round gave up wait on the queue, of
// every length. The next round takes them off first and waits for its own
// answer; messages of other types stay.
TEST_F(Publication, LeftoverAnswersDoNotAnswerTheNextRound) {
  QORN_REQUIRE_FORK();  // the test's own picture service
  QueueMessage m{46, {}};
  for (std::size_t length : {288, 100, 0, 300}) ASSERT_EQ(0, ::msgsnd(queue_id(), &m, length, IPC_NOWAIT));
  QueueMessage other{7, {}};
  ASSERT_EQ(0, ::msgsnd(queue_id(), &other, 5, IPC_NOWAIT));

  constexpr auto kLate = std::chrono::milliseconds(300);
  const auto start = Clock::now();
  {
    Service service(288, record_, kLate);
    EXPECT_EQ(1, request_picture_reload(0));
    EXPECT_GE(Clock::now() - start, kLate);
  }
  EXPECT_EQ(expected_request(), read_file(record_));
  ASSERT_EQ(1u, queued_messages());
  EXPECT_EQ(5, ::msgrcv(queue_id(), &other, sizeof other.text, 7, IPC_NOWAIT));
}

// The queue side of a round with the timer's signal at chosen moments.
struct ScriptedQueue final : upload::ReloadQueue {
  bool alarm_in_send = false;
  bool alarm_in_receive = false;
  int answer = 1;
  std::vector<std::string> calls;
  itimerval armed{};

  void discard_answers() override { calls.push_back("discard"); }
  void send(const unsigned char*, std::size_t size) override {
    calls.push_back("send " + std::to_string(size));
    ::getitimer(ITIMER_REAL, &armed);
    if (alarm_in_send) ::raise(SIGALRM);
  }
  int receive(unsigned char*, std::size_t size) override {
    calls.push_back("receive " + std::to_string(size));
    if (alarm_in_receive) ::raise(SIGALRM);
    return answer;
  }
};

TEST(ReloadRound, NoAnswerIsReportedOnlyWhenNoneCame) {
  struct Row {
    const char* name;
    bool alarm_in_send, alarm_in_receive;
    int answer;
    std::vector<std::string> calls;
    bool reported;
  } rows[] = {
      {"answered in time", false, false, 1, {"discard", "send 288", "receive 288"}, false},
      {"answered as the bound ran out", false, true, 1, {"discard", "send 288", "receive 288"}, false},
      {"wait ended by the bound", false, true, 0, {"discard", "send 288", "receive 288"}, true},
      {"send ended by the bound", true, false, 1, {"discard", "send 288"}, true},
      {"short answer in time", false, false, 0, {"discard", "send 288", "receive 288"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedQueue queue;
    queue.alarm_in_send = row.alarm_in_send;
    queue.alarm_in_receive = row.alarm_in_receive;
    queue.answer = row.answer;
    ::testing::internal::CaptureStderr();
    const int result = upload::reload_round(queue, 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(row.alarm_in_send ? 0 : row.answer, result);
    EXPECT_EQ(row.calls, queue.calls);
    EXPECT_EQ(row.reported, err.find("No answer from the picture service") != std::string::npos) << err;
    // The bound is armed while the request goes out.
    EXPECT_GT(queue.armed.it_value.tv_sec + queue.armed.it_value.tv_usec, 0);
    EXPECT_LE(queue.armed.it_value.tv_sec, static_cast<time_t>(upload::kReloadWaitSeconds));
  }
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

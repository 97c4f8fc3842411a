// Publication of a stored picture: shared fields, the reload request to the
// picture service and its bounded wait, and the copies in /qorn/.
#include "publication.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <qorn/Qlib_mq.h>
#include <qorn/shm_store.h>
#include <sys/inotify.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "mq_table.h"
#include "picture_store.h"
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
// records each request's text, runs before_answer (as the device's service
// reloads the picture) and answers with answer_bytes of type 46.
class Service {
 public:
  Service(int answer_bytes, const std::string& record,
          std::chrono::milliseconds delay = std::chrono::milliseconds(0),
          const std::function<void()>& before_answer = {}) {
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
      if (before_answer) before_answer();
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

class Publication : public FreshDevice {
 protected:
  void SetUp() override {
    FreshDevice::SetUp();
    // As the device's set-up process leaves things: locks made, queue table
    // filled and the nine queues created.
    ASSERT_EQ(1, qorn_shm_init0());
    ASSERT_EQ(1, qorn_mq_init(1));
    ASSERT_GE(queue_id(), 0);
    // The pictures here are stored by the test, as a peer would: no
    // picture this process stored earlier is waiting to be copied.
    upload::take_stored(upload::kJpegPath);
    upload::take_stored(upload::kBmpPath);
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
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  const auto start = Clock::now();
  publish_custom_picture(QORN_PICTURE_JPEG);
  const auto waited = Clock::now() - start;
  const std::string err = captured_err.take();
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
  itimerval armed_in_discard{};

  void discard_answers() override {
    calls.push_back("discard");
    ::getitimer(ITIMER_REAL, &armed_in_discard);
  }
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

class ReloadRound : public FreshDevice {};

TEST_F(ReloadRound, NoAnswerIsReportedOnlyWhenNoneCame) {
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
    qorn::test::StreamCapture captured_err(STDERR_FILENO);
    const int result = upload::reload_round(queue, 0);
    const std::string err = captured_err.take();
    EXPECT_EQ(row.alarm_in_send ? 0 : row.answer, result);
    EXPECT_EQ(row.calls, queue.calls);
    EXPECT_EQ(row.reported, err.find("No answer from the picture service") != std::string::npos) << err;
    // The bound is armed while stale answers are drained and while the
    // request goes out.
    EXPECT_GT(queue.armed_in_discard.it_value.tv_sec + queue.armed_in_discard.it_value.tv_usec, 0);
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

volatile sig_atomic_t g_callers_alarms = 0;
void callers_alarm(int) { g_callers_alarms = g_callers_alarms + 1; }

// The round's bound uses SIGALRM; the handler the caller had is back after
// every round, answered or run out.
TEST_F(Publication, TheCallersAlarmHandlerIsBackAfterEachRound) {
  QORN_REQUIRE_FORK();  // the test's own picture service
  struct sigaction callers {};
  callers.sa_handler = callers_alarm;
  sigemptyset(&callers.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(0, ::sigaction(SIGALRM, &callers, &before));
  const struct {
    const char* name;
    std::function<int()> round;
    int result;
  } rows[] = {
      {"answered",
       [this] {
         Service service(288, record_);
         return request_picture_reload(0);
       },
       1},
      {"ended by the bound",
       [] {
         ScriptedQueue queue;
         queue.alarm_in_receive = true;
         queue.answer = 0;
         ::testing::internal::CaptureStderr();
         const int r = upload::reload_round(queue, 0);
         ::testing::internal::GetCapturedStderr();
         return r;
       },
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_callers_alarms = 0;
    EXPECT_EQ(row.result, row.round());
    struct sigaction now {};
    ASSERT_EQ(0, ::sigaction(SIGALRM, nullptr, &now));
    EXPECT_EQ(reinterpret_cast<void*>(callers_alarm), reinterpret_cast<void*>(now.sa_handler));
    EXPECT_EQ(0, g_callers_alarms) << "a tick of the round's timer reached the caller's handler";
    ::raise(SIGALRM);
    EXPECT_EQ(1, g_callers_alarms);
  }
  ::sigaction(SIGALRM, &before, nullptr);
}

// Zero-length answers sent without pause, by processes that keep the queue
// full: a peer of the device on the picture queue itself, or another user
// who points row 0 of the 0666 queue table at a queue of its own. Draining
// them once must not become draining for as long as the flood lasts: the
// round ends, within its bound, while the flood goes on.
TEST_F(Publication, AFloodOfAnswersCannotHoldTheRound) {
  QORN_REQUIRE_FORK();
  struct Row {
    const char* name;
    bool other_user;
  } rows[] = {{"a peer on the picture queue", false}, {"another user through row 0", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(1, qorn_mq_init(1));
    void* table = nullptr;
    ASSERT_EQ(1, qorn_shm_attach(QORN_SHM_KEY_MESSAGE_QUEUE, &table));
    int flooded = queue_id();
    if (row.other_user) {
      // The other user makes its queue and rewrites row 0; only the row
      // tells where the queue is, and the child's table is the shared one.
      const int made = as_other_user([] {
        void* shared = nullptr;
        const int id = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        if (id < 0 || qorn_shm_create(QORN_SHM_KEY_MESSAGE_QUEUE, 72, &shared) != 1) return false;
        mq::set_row_id(shared, 0, id);
        return true;
      });
      if (made == kCannotBecomeOtherUser) GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
      ASSERT_EQ(0, made);
      flooded = mq::row_id(table, 0);
      ASSERT_NE(flooded, queue_id());
    }
    std::vector<pid_t> flooders;
    for (int i = 0; i < 3; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (row.other_user &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
             ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)) {
          ::_exit(1);
        }
        QueueMessage m{46, {}};
        for (;;) ::msgsnd(flooded, &m, 0, 0);
      }
      ASSERT_GT(pid, 0);
      flooders.push_back(pid);
    }
    // The queue is full once a flooder is seen asleep in its send.
    ASSERT_TRUE(wait_until_asleep(flooders.front(), std::chrono::seconds(30)));

    const auto start = Clock::now();
    const pid_t round = ::fork();
    if (round == 0) ::_exit(request_picture_reload(0) == 0 ? 0 : 1);
    // Far above the bound: only a round that the flood holds reaches it.
    const int status = wait_bounded(round, std::chrono::seconds(upload::kReloadWaitSeconds * 3));
    const auto took = Clock::now() - start;
    for (pid_t pid : flooders) ::kill(pid, SIGKILL);
    for (pid_t pid : flooders) ::waitpid(pid, nullptr, 0);
    ASSERT_NE(-1, status) << "the round was still draining after "
                          << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (row.other_user) ::msgctl(flooded, IPC_RMID, nullptr);
  }
  // A picture service built to the queue's rules still answers the next
  // round, with a queue full of stale answers drained first.
  ASSERT_EQ(1, qorn_mq_init(1));
  // The flooded rounds above left their requests behind; a service that
  // answered one of them while the round drains would leave one answer more
  // than the round takes.
  QueueMessage left{};
  while (::msgrcv(queue_id(), &left, sizeof left.text, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
  }
  QueueMessage stale{46, {}};
  while (::msgsnd(queue_id(), &stale, 0, IPC_NOWAIT) == 0) {
  }
  ASSERT_EQ(EAGAIN, errno);
  Service service(288, record_);
  EXPECT_EQ(1, request_picture_reload(0));
  EXPECT_EQ(0u, queued_messages());
}

// The copy in /qorn/ is of the picture that was checked. Another user who
// may write in the pictures' folder puts its own file at the picture's
// name after the store, before the copy: its bytes never reach /qorn/.
TEST_F(Publication, ThePersistentCopyIsOfTheCheckedPicture) {
  const std::string picture = tiny_jpeg(1920, 1080);
  const std::string body = multipart("image/jpeg", picture);
  struct Row {
    const char* name;
    std::function<bool()> swap;  // as the other user
  } rows[] = {
      {"a file that is no picture",
       [] {
         return write_file("/var/www/images/.swap", "UNCHECKED: not a picture") &&
                ::rename("/var/www/images/.swap", kJpeg) == 0;
       }},
      {"a sparse file far larger than any picture",
       [] {
         const int fd = ::open("/var/www/images/.swap", O_WRONLY | O_CREAT | O_TRUNC, 0644);
         const bool ok = fd >= 0 && ::ftruncate(fd, off_t{64} << 20) == 0;
         if (fd >= 0) ::close(fd);
         return ok && ::rename("/var/www/images/.swap", kJpeg) == 0;
       }},
  };
  qorn_shm_set_picture_enable(0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink("/qorn/CustomImage.jpg");
    ASSERT_EQ(QORN_PICTURE_JPEG,
              store_custom_picture(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
    int swapped = 0;
    {
      SharedFolder images("/var/www/images");
      swapped = as_other_user(row.swap);
    }
    if (swapped == kCannotBecomeOtherUser) GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
    ASSERT_EQ(0, swapped);
    publish_custom_picture(QORN_PICTURE_JPEG);
    EXPECT_TRUE(picture == read_file("/qorn/CustomImage.jpg"));
  }
  // A picture a peer writes the plain way under the name, with nothing
  // stored by this process, is still what publication copies.
  ::unlink(kJpeg);
  ASSERT_TRUE(write_file(kJpeg, "stored by a peer"));
  publish_custom_picture(QORN_PICTURE_JPEG);
  EXPECT_EQ("stored by a peer", read_file("/qorn/CustomImage.jpg"));
}

// The picture service is a peer of the device. One that, asked to reload,
// puts its own picture at the name (a new file renamed over it, as a careful
// writer does) has the last word: /qorn/ gets what the served folder holds,
// when that is a picture an upload could have stored. Anything else found at
// the name then (a file that is no such picture, a second name of another
// file, a FIFO) leaves the copy to the checked upload (and a FIFO hangs
// nothing).
TEST_F(Publication, ThePersistentCopyFollowsThePictureServicesReplacement) {
  QORN_REQUIRE_FORK();  // the test's own picture service
  const std::string upload = real_picture(1920, 1080, "JPEG:");
  const std::string body = multipart("image/jpeg", upload);
  const std::string services = real_picture(1920, 1080, "JPEG:", {"-flip"});
  ASSERT_NE(upload, services);
  const std::string not_a_picture = "the picture service's own text";
  struct Row {
    const char* name;
    std::function<void()> replace;  // in the picture service, before it answers
    const std::string& at_name;     // what the served folder then holds
    const std::string& copied;
  } rows[] = {
      {"its own new picture, renamed over the name",
       [&] {
         write_file("/var/www/images/.service.tmp", services);
         ::rename("/var/www/images/.service.tmp", kJpeg);
       },
       services, services},
      {"its own new file that is no picture, renamed over the name",
       [&] {
         write_file("/var/www/images/.service.tmp", not_a_picture);
         ::rename("/var/www/images/.service.tmp", kJpeg);
       },
       not_a_picture, upload},
      {"its own picture with bytes after the image's end",
       [&] {
         write_file("/var/www/images/.service.tmp", services + "trailing");
         ::rename("/var/www/images/.service.tmp", kJpeg);
       },
       services + "trailing", upload},
      {"a second name of another file",
       [&] {
         write_file("/var/www/other", services);
         ::unlink(kJpeg);
         ::link("/var/www/other", kJpeg);
       },
       services, upload},
      {"a FIFO",
       [] {
         ::unlink(kJpeg);
         ::mkfifo(kJpeg, 0644);
       },
       "", upload},
  };
  qorn_shm_set_picture_enable(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(kJpeg);
    ::unlink("/var/www/other");
    ::unlink("/qorn/CustomImage.jpg");
    ASSERT_EQ(QORN_PICTURE_JPEG,
              store_custom_picture(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
    {
      Service service(288, record_, std::chrono::milliseconds(0), row.replace);
      publish_custom_picture(QORN_PICTURE_JPEG);
    }
    struct stat st {};
    ASSERT_EQ(0, ::lstat(kJpeg, &st));
    if (S_ISREG(st.st_mode)) {
      EXPECT_TRUE(row.at_name == read_file(kJpeg));
    }
    EXPECT_TRUE(row.copied == read_file("/qorn/CustomImage.jpg"));
  }
}

// Becomes the second user in a forked child; false when it cannot.
bool become_other_user() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

// Root's file in a folder the device's users share, which a member may
// move (not read): a log line, say, or a private picture.
void plant_roots_file(const std::string& bytes) {
  ASSERT_TRUE(write_file("/var/www/elog/secret.log", bytes));
  ASSERT_EQ(0, ::chmod("/var/www/elog/secret.log", 0600));
}

// A member of the device's groups takes last_memory_lock (the status
// segment is 0666) right after the store, so that publication waits at its
// first step; moves a file of root's over the picture's name; and lets go.
// Whatever publication finds at the name then, the copy in /qorn/ is the
// checked upload: a moved file is taken neither without a reload round nor
// after one, not even when it is a picture itself.
TEST_F(Publication, AFileMovedOverThePictureNeverReachesTheCopy) {
  QORN_REQUIRE_FORK();
  constexpr int kUploads = 40;
  const std::string upload = real_picture(1920, 1080, "JPEG:");
  const std::string body = multipart("image/jpeg", upload);
  const std::string secret = "root:$6$secret-hash:19000:0:99999:7:::\n";
  const std::string roots_picture = real_picture(1920, 1080, "JPEG:", {"-flip"});
  ASSERT_EQ(0, ::mkdir("/var/www/elog", 0755));
  struct Row {
    const char* name;
    int picture_enable;
    const std::string& moved;
  } rows[] = {
      {"a secret, no reload round", 0, secret},
      {"a secret, the reload round answered", 1, secret},
      {"a picture of root's, no reload round", 0, roots_picture},
  };
  SharedFolder images("/var/www/images");
  SharedFolder elog("/var/www/elog");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qorn_shm_set_picture_enable(row.picture_enable);
    std::optional<Service> service;
    if (row.picture_enable == 1) service.emplace(288, record_);
    int copied = 0;
    for (int i = 0; i < kUploads; ++i) {
      ::unlink("/qorn/CustomImage.jpg");
      ASSERT_NO_FATAL_FAILURE(plant_roots_file(row.moved));
      ASSERT_EQ(QORN_PICTURE_JPEG,
                store_custom_picture(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
      int held[2], go[2];
      ASSERT_EQ(0, ::pipe(held));
      ASSERT_EQ(0, ::pipe(go));
      const pid_t member = ::fork();
      if (member == 0) {
        char c = 0;
        void* status = nullptr;
        if (!become_other_user() || qorn_shm_attach(QORN_SHM_KEY_SYSTEM_STATUS, &status) != 1) ::_exit(2);
        auto* held_lock = reinterpret_cast<pthread_mutex_t*>(static_cast<unsigned char*>(status) +
                                                             offsetof(SystemStatus, last_memory_lock));
        if (::pthread_mutex_lock(held_lock) != 0) ::_exit(3);
        (void)!::write(held[1], "h", 1);
        (void)!::read(go[0], &c, 1);
        const bool moved = ::rename("/var/www/elog/secret.log", kJpeg) == 0;
        ::pthread_mutex_unlock(held_lock);
        ::_exit(moved ? 0 : 1);
      }
      ASSERT_GT(member, 0);
      char c = 0;
      ASSERT_EQ(1, ::read(held[0], &c, 1));
      std::atomic<pid_t> publisher_tid{0};
      std::thread publisher([&] {
        publisher_tid = ::gettid();
        publish_custom_picture(QORN_PICTURE_JPEG);
      });
      while (publisher_tid == 0) std::this_thread::yield();
      // Asleep on the lock the member holds.
      EXPECT_TRUE(wait_until_asleep(publisher_tid, std::chrono::seconds(10)));
      (void)!::write(go[1], "g", 1);
      int status = 0;
      ASSERT_EQ(member, ::waitpid(member, &status, 0));
      publisher.join();
      for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the member's part failed: " << status;
      ASSERT_TRUE(row.moved == read_file(kJpeg)) << "the file was not moved in";
      if (read_file("/qorn/CustomImage.jpg") == row.moved) ++copied;
      EXPECT_TRUE(upload == read_file("/qorn/CustomImage.jpg")) << "upload " << i;
    }
    EXPECT_EQ(0, copied) << "of " << kUploads << " uploads";
  }
}

// The same without any lock: a member's watcher moves root's file over the
// picture's name as soon as the store's rename lands there (IN_MOVED_TO),
// while publication asks the picture service to reload.
TEST_F(Publication, AWatcherMovingAFileInAtEachStoreNeverGetsItCopied) {
  QORN_REQUIRE_FORK();
  constexpr int kUploads = 40;
  const std::string upload = real_picture(1920, 1080, "JPEG:");
  const std::string body = multipart("image/jpeg", upload);
  ASSERT_EQ(0, ::mkdir("/var/www/elog", 0755));
  SharedFolder images("/var/www/images");
  SharedFolder elog("/var/www/elog");
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    const int in = ::inotify_init1(IN_CLOEXEC);
    if (!become_other_user() || in < 0 || ::inotify_add_watch(in, "/var/www/images", IN_MOVED_TO) < 0) {
      ::_exit(2);
    }
    (void)!::write(ready[1], "r", 1);
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t n = ::read(in, events, sizeof events);
      if (n <= 0) continue;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if (e->len && std::string_view(e->name) == "CustomImage.jpg") {
          ::rename("/var/www/elog/secret.log", kJpeg);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  ASSERT_GT(watcher, 0);
  char c = 0;
  const bool watching = ::read(ready[0], &c, 1) == 1;
  qorn_shm_set_picture_enable(1);
  int copied = 0;
  int moved = 0;
  {
    Service service(288, record_);
    for (int i = 0; watching && i < kUploads; ++i) {
      const std::string secret = "root secret " + std::to_string(i) + "\n";
      ::unlink("/qorn/CustomImage.jpg");
      ASSERT_NO_FATAL_FAILURE(plant_roots_file(secret));
      ASSERT_EQ(QORN_PICTURE_JPEG,
                store_custom_picture(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
      publish_custom_picture(QORN_PICTURE_JPEG);
      if (read_file(kJpeg) == secret) ++moved;
      const std::string copy = read_file("/qorn/CustomImage.jpg");
      if (copy.find("root secret") != std::string::npos) ++copied;
      EXPECT_TRUE(upload == copy) << "upload " << i;
    }
  }
  ::kill(watcher, SIGKILL);
  ::waitpid(watcher, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(watching) << "the watcher could not start";
  EXPECT_EQ(0, copied) << "secrets copied; the watcher moved the secret in " << moved << " of " << kUploads
                       << " uploads";
  // The race was run, not missed: the watcher's moves landed.
  EXPECT_GT(moved, 0);
}

// A picture service running as another user of the device's group reads
// the picture, which it keeps as its own 0640 file. The new picture, and its
// copy in /qorn/, keep that owner and group as an in-place write would, so
// that the service can still read what it is asked to reload. Its own
// replacement is followed whatever its owner: only its content is judged.
TEST_F(Publication, APictureServiceOfAnotherUserStillReadsThePicture) {
  QORN_REQUIRE_FORK();
  const std::string upload = real_picture(1920, 1080, "JPEG:");
  const std::string body = multipart("image/jpeg", upload);
  const std::string services = real_picture(1920, 1080, "JPEG:", {"-flip"});
  int planted = 0;
  {
    SharedFolder images("/var/www/images");
    SharedFolder qorn("/qorn");
    planted = as_other_user([&] {
      for (const char* path : {kJpeg, "/qorn/CustomImage.jpg"}) {
        if (!write_file(path, services) || ::chmod(path, 0640) != 0) return false;
      }
      return true;
    });
  }
  if (planted == kCannotBecomeOtherUser) GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
  ASSERT_EQ(0, planted);
  // The picture queue is the service's, as a device whose service runs as
  // its own user sets it up; root sends and receives on it all the same.
  msqid_ds ds{};
  ASSERT_EQ(0, ::msgctl(queue_id(), IPC_STAT, &ds));
  ds.msg_perm.uid = kOtherUser;
  ds.msg_perm.gid = kOtherUser;
  ASSERT_EQ(0, ::msgctl(queue_id(), IPC_SET, &ds));
  // First it only reads the new picture; then, asked again, it puts a new
  // picture of its own at the name (a file of its own renamed over it),
  // which the copy in /qorn/ follows as it follows a service of root's.
  const std::string reloaded = real_picture(1920, 1080, "JPEG:", {"-flop"});
  const struct {
    const char* name;
    bool replaces;
    const std::string& at_name;
  } rows[] = {{"reading the picture", false, upload}, {"replacing the picture", true, reloaded}};
  qorn_shm_set_picture_enable(1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int reads[2];
    ASSERT_EQ(0, ::pipe(reads));
    SharedFolder images("/var/www/images");
    const pid_t service = ::fork();
    if (service == 0) {
      if (!become_other_user()) ::_exit(2);
      for (;;) {
        QueueMessage m{};
        if (::msgrcv(queue_id(), &m, sizeof m.text, 16, 0) < 0) ::_exit(1);
        // Says what it found at the name: the new picture, or not.
        const char seen = read_file(kJpeg) == upload ? 'y' : 'n';
        (void)!::write(reads[1], &seen, 1);
        if (row.replaces) {
          write_file("/var/www/images/.service.tmp", reloaded);
          ::chmod("/var/www/images/.service.tmp", 0640);
          ::rename("/var/www/images/.service.tmp", kJpeg);
        }
        QueueMessage a{46, {}};
        ::msgsnd(queue_id(), &a, 288, 0);
      }
    }
    ASSERT_GT(service, 0);
    ASSERT_EQ(QORN_PICTURE_JPEG,
              store_custom_picture(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
    publish_custom_picture(QORN_PICTURE_JPEG);
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    char seen = 0;
    EXPECT_EQ(1, ::read(reads[0], &seen, 1));
    EXPECT_EQ('y', seen) << "the picture service could not read the new picture";
    ::close(reads[0]);
    ::close(reads[1]);
    for (const char* path : {kJpeg, "/qorn/CustomImage.jpg"}) {
      SCOPED_TRACE(path);
      struct stat st {};
      ASSERT_EQ(0, ::lstat(path, &st));
      EXPECT_EQ(kOtherUser, st.st_uid);
      EXPECT_EQ(kOtherUser, st.st_gid);
      EXPECT_EQ(0640u, st.st_mode & 07777);
      EXPECT_TRUE(row.at_name == read_file(path));
    }
  }
}

int store(const std::string& body) {
  return store_custom_picture(reinterpret_cast<const unsigned char*>(body.data()), body.size());
}

// A device may keep its pictures on another partition through a link that
// its set-up, root, makes at /var/www/images; a member of the device's
// groups may put a link of its own there. Root's is followed: the pictures
// and their copy are made through it. The member's is not: the upload
// fails, and nothing where it points is written, removed or replaced.
TEST_F(Publication, AnImagesLinkIsFollowedOnlyWhenTheRuleTrustsIt) {
  // Any text may lead a stored picture: the data start is not checked.
  const std::string jpeg = "#!/bin/sh\n" + tiny_jpeg(1920, 1080);
  const std::string bmp = tiny_bmp(1920, 1080);
  qorn_shm_set_picture_enable(0);

  // Root's link, to the folder on the picture partition.
  ASSERT_EQ(0, ::mkdir("/var/www/data", 0755));
  ASSERT_EQ(0, ::mkdir("/var/www/data/images", 0755));
  ASSERT_EQ(0, ::rmdir("/var/www/images"));
  ASSERT_EQ(0, ::symlink("/var/www/data/images", "/var/www/images"));
  EXPECT_EQ(QORN_PICTURE_JPEG, store(multipart("image/jpeg", jpeg)));
  EXPECT_EQ(QORN_PICTURE_BMP, store(multipart("image/bmp", bmp)));
  publish_custom_picture(QORN_PICTURE_JPEG);
  EXPECT_EQ((std::vector<std::string>{"CustomImage.bmp", "CustomImage.jpg"}),
            dir_entries("/var/www/data/images"));
  EXPECT_TRUE(jpeg == read_file("/var/www/data/images/CustomImage.jpg"));
  EXPECT_TRUE(bmp == read_file("/var/www/data/images/CustomImage.bmp"));
  EXPECT_TRUE(jpeg == read_file("/qorn/CustomImage.jpg"));

  // A member's link in its place, to a folder only root may enter, which
  // holds a look-alike of a temporary file and an empty folder at the BMP's
  // name.
  ASSERT_EQ(0, ::unlink("/var/www/images"));
  ASSERT_EQ(0, ::mkdir("/var/www/images", 0755));
  ASSERT_EQ(0, ::unlink("/qorn/CustomImage.jpg"));
  ASSERT_EQ(0, ::mkdir("/qorn/rootonly", 0700));
  ASSERT_TRUE(write_file("/qorn/rootonly/.CustomImage.jpg.Ab12Cd.part", "root's"));
  ASSERT_EQ(0, ::mkdir("/qorn/rootonly/CustomImage.bmp", 0755));
  int planted = 0;
  {
    SharedFolder www("/var/www");
    planted = as_other_user([] {
      return ::rename("/var/www/images", "/var/www/images.old") == 0 &&
             ::symlink("/qorn/rootonly", "/var/www/images") == 0;
    });
  }
  if (planted == kCannotBecomeOtherUser) GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
  ASSERT_EQ(0, planted);
  EXPECT_EQ(QORN_PICTURE_NONE, store(multipart("image/jpeg", jpeg)));
  EXPECT_EQ(QORN_PICTURE_NONE, store(multipart("image/bmp", bmp)));
  EXPECT_EQ((std::vector<std::string>{".CustomImage.jpg.Ab12Cd.part", "CustomImage.bmp"}),
            dir_entries("/qorn/rootonly"));
  EXPECT_EQ("root's", read_file("/qorn/rootonly/.CustomImage.jpg.Ab12Cd.part"));
  struct stat st {};
  EXPECT_TRUE(::lstat("/qorn/rootonly/CustomImage.bmp", &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_EQ(std::vector<std::string>{}, dir_entries("/var/www/images.old"));
  EXPECT_EQ(std::vector<std::string>{"rootonly"}, dir_entries("/qorn"));
}

}  // namespace
}  // namespace qorn::test

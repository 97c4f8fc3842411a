#include <gtest/gtest.h>
#include <qorn/Qlib_mq.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fresh_store.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;
using qorn::test::read_file;

constexpr int kPictureQueueKey = 0x55022001;

// The reload request as the upload responder builds it.
std::array<unsigned char, MQ_MSG_MAX> reload_request(unsigned char argument) {
  std::array<unsigned char, MQ_MSG_MAX> r{};
  r[0] = 0x2E;
  r[2] = 0x10;
  r[8] = argument;
  return r;
}

class PictureService : public testing::Test {
 protected:
  void SetUp() override {
    QORN_REQUIRE_TOOL_PROCESSES();
    qorn::test::StreamCapture captured_err(STDERR_FILENO);
    ASSERT_EQ(qorn_mq_init(1), 1);
    captured_err.take();
    queue_ = ::msgget(kPictureQueueKey, 0);
    ASSERT_NE(queue_, -1);
  }
  void TearDown() override {
    if (pid_ > 0) stop(SIGKILL);
  }

  // Starts the service and waits until it handles stop signals.
  void start(const std::vector<std::string>& args) {
    ::unlink(kOut);
    ::unlink(kErr);
    pid_ = qorn::test::start_tool("picture_service", args, kOut, kErr);
    ASSERT_GT(pid_, 0);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (read_file(kErr).find("waiting for requests") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "service did not start";
      std::this_thread::sleep_for(2ms);
    }
  }
  int stop(int sig) {
    ::kill(pid_, sig);
    int code = qorn::test::exit_code_of(qorn::test::wait_bounded(pid_, 10s));
    pid_ = -1;
    return code;
  }
  void send_request(unsigned char argument) {
    auto r = reload_request(argument);
    ASSERT_EQ(qorn_mq_send(kPictureQueueKey, 16, r.data(), MQ_MSG_MAX, __FILE__, __LINE__), 1);
  }
  // Text length of the next type-46 message, taken raw off the queue so that
  // any size shows; -1 when none came within limit.
  long wait_answer(std::chrono::milliseconds limit) {
    struct {
      long type;
      char text[8192];
    } msg;
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      ssize_t n = ::msgrcv(queue_, &msg, sizeof msg.text, 46, IPC_NOWAIT);
      if (n >= 0) return n;
      std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < until);
    return -1;
  }
  std::string wait_output(std::size_t lines, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string out;
    while (std::chrono::steady_clock::now() < until) {
      out = read_file(kOut);
      if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(2ms);
    }
    return out;
  }

  static constexpr const char* kOut = "/qorn/service.out";
  static constexpr const char* kErr = "/qorn/service.err";
  int queue_ = -1;
  pid_t pid_ = -1;
};

TEST_F(PictureService, AnswersEachRequestAsAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    long want_answer;  // text length, -1: none
    const char* want_line;
  };
  const Case cases[] = {
      {"default", {}, 288, "request 1 header=2e001000 argument=0 answer=288\n"},
      {"short", {"--answer-bytes", "100"}, 100, "request 1 header=2e001000 argument=0 answer=100\n"},
      {"empty", {"--answer-bytes", "0"}, 0, "request 1 header=2e001000 argument=0 answer=0\n"},
      {"none", {"--no-answer"}, -1, "request 1 header=2e001000 argument=0 answer=none\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.args);
    send_request(0);
    EXPECT_EQ(wait_output(1, 10s), c.want_line);
    EXPECT_EQ(wait_answer(c.want_answer < 0 ? 300ms : 10s), c.want_answer);
    EXPECT_EQ(stop(SIGTERM), 0);
  }
}

TEST_F(PictureService, AnswersLate) {
  start({"--delay-ms", "300"});
  auto sent = std::chrono::steady_clock::now();
  send_request(0);
  EXPECT_EQ(wait_answer(10s), 288);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(PictureService, RecordsRequestsAndStopsAfterCount) {
  start({"--count", "2", "--record", "/qorn/requests.bin"});
  send_request(0);
  send_request(7);
  EXPECT_EQ(qorn::test::exit_code_of(qorn::test::wait_bounded(pid_, 10s)), 0);
  pid_ = -1;
  auto a = reload_request(0);
  auto b = reload_request(7);
  std::string want(a.begin(), a.end());
  want.append(b.begin(), b.end());
  EXPECT_EQ(read_file("/qorn/requests.bin"), want);
  EXPECT_EQ(read_file(kOut),
            "request 1 header=2e001000 argument=0 answer=288\n"
            "request 2 header=2e001000 argument=7 answer=288\n");
  EXPECT_EQ(wait_answer(0ms), 288);
  EXPECT_EQ(wait_answer(0ms), 288);
}

// The system call a sleeping process is in, as the kernel shows it (-1
// when unreadable).
long syscall_of(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
  return text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
}

TEST_F(PictureService, StopsCleanlyOnSignalWhileWaiting) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Right after start-up, wherever the signal lands.
    start({});
    EXPECT_EQ(stop(sig), 0);

    // Blocked in the receive after a request: it sleeps in the receive itself
    // instead of polling between naps, and the signal still ends it (stop
    // gives -1 when the service outlived its bound and had to be killed).
    start({});
    send_request(0);
    ASSERT_EQ(wait_answer(10s), 288);
    ASSERT_TRUE(qorn::test::wait_until_asleep(pid_, 10s));
    EXPECT_EQ(syscall_of(pid_), SYS_msgrcv) << "asleep elsewhere than in the receive";
    EXPECT_EQ(stop(sig), 0);
  }
}

// No queue table and no queue, as on a device whose set-up has not run,
// also after the tests above made them.
class PictureServiceStartup : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qorn::test::fresh_store()); }
};

TEST_F(PictureServiceStartup, ExitCodes) {
  QORN_REQUIRE_TOOL_PROCESSES();
  struct Case {
    std::vector<std::string> args;
    int want;
    const char* want_err;  // a line of standard error, or "" when it must stay empty
    const char* want_out;  // a line of standard output, or "" when it must stay empty
  };
  // The queue table was never set up in this namespace.
  const Case cases[] = {
      {{},
       1,
       "picture_service: queue 55022001 not available (is the queue table set up?)",
       "Quoron Msg creae fail:55022001"},
      {{"--answer-bytes", "289"}, 2, "--answer-bytes: Value 289 not in range 0 to 288", ""},
      {{"--no-such-option"}, 2, "The following argument was not expected: --no-such-option", ""},
      {{"--help"}, 0, "", "  --answer-bytes UINT:UINT in [0 - 288]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args.front());
    auto r = qorn::test::run_tool("picture_service", c.args);
    EXPECT_EQ(r.exit_code, c.want);
    for (const auto& [text, stream] : {std::pair{c.want_err, &r.err}, std::pair{c.want_out, &r.out}}) {
      if (*text == '\0') {
        EXPECT_EQ(*stream, "");
      } else {
        EXPECT_NE(("\n" + *stream).find("\n" + std::string(text) + "\n"), std::string::npos) << *stream;
      }
    }
  }
}

}  // namespace

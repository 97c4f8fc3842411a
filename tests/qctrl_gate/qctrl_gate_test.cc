// Quick-control run gate: process-local values and the bounded wait.
#include <gtest/gtest.h>
#include <qorn/qctrl_gate.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

std::string capture_stderr(const std::function<void()>& fn) {
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  fn();
  std::fflush(stderr);
  return captured_err.take();
}

TEST(QctrlGate, SettersKeepTheLowEightBits) {
  const struct { int value, want; } cases[] = {{0, 0}, {1, 1}, {255, 255}, {256, 0}, {0x1FF, 255}, {-1, 255}};
  for (const auto& c : cases) {
    qorn_shm_set_qctrl_running_type(c.value);
    qorn_shm_set_qctrl_aux(c.value ^ 1);
    EXPECT_EQ(c.want, qorn_shm_get_qctrl_running_type()) << c.value;
    EXPECT_EQ((c.value ^ 1) & 0xFF, qorn_shm_get_qctrl_aux()) << c.value;
  }
}

TEST(QctrlGate, WaitOutcomesAndMessages) {
  const std::string counter = "[strm_main] [QCTRLRUN]: tmpWaitCounter=";
  const struct {
    int type, wait_count;
    int want, type_after, sleeps;
    std::string err;
  } cases[] = {
      {0, 5, 0, 0, 0, ""},
      {256, 5, 0, 0, 0, ""},  // stored as 0
      {3, 2, 1, 0, 2,
       counter + "1\n" + counter + "0\n" + "[strm_main] [QCTRLRUN]: WaitCounter=2 not to run!\n" +
           "[strm_main] [WARN]: qorn_shm_get_qctrl_running_type=3 not to run!\n"},
      // A count of 0 or below still waits one step but does not clear.
      {1, 0, 1, 1, 1, counter + "-1\n" + "[strm_main] [QCTRLRUN]: WaitCounter=0 not to run!\n"},
      {1, -3, 1, 1, 1, counter + "-4\n" + "[strm_main] [QCTRLRUN]: WaitCounter=-3 not to run!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", wait_count " << c.wait_count);
    qorn_shm_set_qctrl_running_type(c.type);
    int rc = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.err, capture_stderr([&] { rc = qorn_shm_wait_qctrl_idle(c.wait_count); }));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c.want, rc);
    EXPECT_EQ(c.type_after, qorn_shm_get_qctrl_running_type());
    EXPECT_GE(elapsed, c.sleeps * 100ms);
  }
}

TEST(QctrlGate, ClearedByAnotherThreadEndsTheWaitWithZero) {
  // The qemu-user that cannot start a forked child cannot start a thread either.
  if (qorn::test::under_emulator() && !qorn::test::fork_supported())
    GTEST_SKIP() << "threads do not run under this qemu-user";
  qorn_shm_set_qctrl_running_type(1);
  // The wait's messages go into a pipe. Its first step message is the sign
  // that the waiter has started and found the flag set; only then does the
  // other thread clear it. The count leaves a loaded machine 10 s.
  int out[2];
  ASSERT_EQ(0, ::pipe(out));
  std::fflush(stderr);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(2, ::dup2(out[1], 2));
  ::close(out[1]);
  std::string err;
  std::thread clearer([&] {
    char buf[256];
    bool cleared = false;
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      err.append(buf, static_cast<std::size_t>(n));
      if (!cleared && err.find('\n') != std::string::npos) {
        qorn_shm_set_qctrl_running_type(0);
        cleared = true;
      }
    }
  });
  const int rc = qorn_shm_wait_qctrl_idle(100);
  std::fflush(stderr);
  ::dup2(saved, 2);  // the last write end closes: the reader sees the end
  ::close(saved);
  clearer.join();
  ::close(out[0]);
  EXPECT_EQ(0, rc);
  // One step before the flag was cleared, then as many as the clearing took.
  EXPECT_EQ(0u, err.rfind("[strm_main] [QCTRLRUN]: tmpWaitCounter=99\n", 0)) << err;
  EXPECT_EQ(std::string::npos, err.find("not to run")) << err;
}

TEST(QctrlGate, ValuesBelongToTheProcess) {
  QORN_REQUIRE_FORK();
  qorn_shm_set_qctrl_running_type(9);
  int child = qorn::test::run_child([] {
                if (qorn_shm_get_qctrl_running_type() != 9) return 1;  // inherited by fork only
                qorn_shm_set_qctrl_running_type(0);
                return 0;
              }).status;
  EXPECT_EQ(0, child);
  EXPECT_EQ(9, qorn_shm_get_qctrl_running_type());
}

}  // namespace

// Real-time threads, cancellation, sleeping, clocks.
#include <gtest/gtest.h>
#include <qorn/sync_toolkit.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "pipe_signal.h"
#include "test_support.h"
#include "thread_probe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Seen {
  int policy = -1;
  int priority = -1;
  char name[16] = {};
};

void* report_self(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  struct sched_param p {};
  pthread_getschedparam(pthread_self(), &seen->policy, &p);
  seen->priority = p.sched_priority;
  pthread_getname_np(pthread_self(), seen->name, sizeof seen->name);
  return nullptr;
}

ThreadHandle named(const char* name) {
  ThreadHandle t{};
  std::strncpy(t.name, name, sizeof t.name - 1);
  return t;
}

TEST(Thread, RunsFifoWithClampedPriority) {
  QORN_REQUIRE_THREADS();
  const struct {
    uint32_t asked;
    int got;
  } cases[] = {{0, 1}, {1, 1}, {50, 50}, {99, 99}, {200, 99}, {static_cast<uint32_t>(-5), 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    ThreadHandle t = named("qorn-worker");
    Seen seen;
    ASSERT_EQ(0, Posix_thread_create(&t, report_self, c.asked, 0, &seen));
    ASSERT_EQ(0, Posix_thread_join(&t));
    EXPECT_EQ(SCHED_FIFO, seen.policy);
    EXPECT_EQ(c.got, seen.priority);
  }
}

TEST(Thread, NamesTheThreadWhenTheSystemAcceptsTheName) {
  QORN_REQUIRE_THREADS();
  char own[16] = {};
  pthread_getname_np(pthread_self(), own, sizeof own);
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"audio-in", "audio-in"},
      {"fifteen-chars-x", "fifteen-chars-x"},
      {"sixteen-chars-xy", own},  // too long: keeps the inherited name
  };
  // Read from outside while the thread is alive: the creator names it just
  // after the start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadHandle t = named(c.name);
    qorn::test::PipeSignal stop;
    ASSERT_EQ(0, Posix_thread_create(
                     &t,
                     [](void* arg) -> void* {
                       static_cast<qorn::test::PipeSignal*>(arg)->wait(5000);
                       return nullptr;
                     },
                     10, 0, &stop));
    char got[16] = {};
    pthread_getname_np(t.handle, got, sizeof got);
    stop.send();
    ASSERT_EQ(0, Posix_thread_join(&t));
    EXPECT_EQ(c.want, got);
  }
}

TEST(Thread, SetPriorityClampsOnTheRunningThread) {
  QORN_REQUIRE_THREADS();
  ThreadHandle t = named("prio");
  qorn::test::PipeSignal stop;
  ASSERT_EQ(0, Posix_thread_create(
                   &t,
                   [](void* arg) -> void* {
                     static_cast<qorn::test::PipeSignal*>(arg)->wait(5000);
                     return nullptr;
                   },
                   10, 0, &stop));
  const struct {
    uint32_t asked;
    int got;
  } cases[] = {{200, 99}, {0, 1}, {42, 42}, {static_cast<uint32_t>(-1), 99}};
  for (const auto& c : cases) {
    EXPECT_EQ(1, Posix_thread_set_priority(&t, c.asked));
    int policy = -1;
    struct sched_param p {};
    pthread_getschedparam(t.handle, &policy, &p);
    EXPECT_EQ(SCHED_FIFO, policy);
    EXPECT_EQ(c.got, p.sched_priority) << c.asked;
  }
  stop.send();
  EXPECT_EQ(0, Posix_thread_join(&t));
}

// Without the right to real-time scheduling the system refuses the thread
// and its code comes back unchanged.
TEST(Thread, CreationRefusedWithoutRealTimeRightsReturnsTheSystemCode) {
  QORN_REQUIRE_FORK();
  const std::string probe = qorn::test::bin_path("sync_userns_probe");
  const int rc = qorn::test::run_child([&] {
                   execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
                   return 102;
                 }).status;
  if (rc == 102 && qorn::test::under_emulator())
    GTEST_SKIP() << "a target program cannot be exec'd from qemu-user here (no binfmt_misc)";
  EXPECT_EQ(EPERM, rc);
}

// A thread about to block: it reports its id and "started", then waits on
// target.
struct Blocker {
  std::atomic<pid_t> tid{0};
  qorn::test::PipeSignal started;
  void* target = nullptr;
  static Blocker* begin(void* arg) {
    auto* b = static_cast<Blocker*>(arg);
    b->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    b->started.send();
    return b;
  }
};

// Cancelling a thread blocked inside a toolkit wait ends and reclaims it, and
// the wait gives the caller's mutex back on its way out. The cancel is sent
// only once the thread is seen asleep in its wait, so that it cannot land
// before the thread blocks.
TEST(Thread, CancelEndsABlockedThreadAndFreesItsMutex) {
  QORN_REQUIRE_THREADS();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reports a false stack-buffer-underflow when it tears down
  // a cancelled thread (google/sanitizers#1399).
  GTEST_SKIP() << "cancellation is not supported by AddressSanitizer";
#endif
  EventFlags ev;
  ASSERT_EQ(1, Posix_event_init(&ev));
  MsgList list;
  ASSERT_EQ(1, Posix_msglist_init(&list));
  qorn::test::PipeSignal never;

  struct Case {
    const char* what;
    void* (*body)(void*);
    void* target;
    pthread_mutex_t* mutex;
  };
  const Case cases[] = {
      {"read",
       [](void* a) -> void* {
         static_cast<qorn::test::PipeSignal*>(Blocker::begin(a)->target)->wait(-1);
         return nullptr;
       },
       &never, nullptr},
      {"event wait",
       [](void* a) -> void* {
         Posix_event_wait(static_cast<EventFlags*>(Blocker::begin(a)->target), 0x1, QORN_EVENT_WAIT_ALL, 0);
         return nullptr;
       },
       &ev, &ev.mutex},
      {"message get",
       [](void* a) -> void* {
         uint32_t v;
         Posix_msglist_get(static_cast<MsgList*>(Blocker::begin(a)->target), 1, &v, 4, 0);
         return nullptr;
       },
       &list, &list.mutex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Blocker blocker;
    ASSERT_TRUE(blocker.started.ok());
    blocker.target = c.target;
    ThreadHandle t = named("blocked");
    ASSERT_EQ(0, Posix_thread_create(&t, c.body, 5, 0, &blocker));
    ASSERT_TRUE(blocker.started.wait(5000)) << "thread never started";
    EXPECT_TRUE(qorn::test::wait_until_asleep(blocker.tid, 5s)) << "thread never blocked in its wait";
    EXPECT_EQ(1, Posix_thread_cancel(&t));
    if (c.mutex) {
      ASSERT_EQ(0, pthread_mutex_trylock(c.mutex)) << "the cancelled wait kept the mutex";
      pthread_mutex_unlock(c.mutex);
    }
  }
  EXPECT_EQ(1, Posix_event_destroy(&ev));
  EXPECT_EQ(1, Posix_msglist_destroy(&list));
}

TEST(Sleep, SleepsAtLeastTheTime) {
  const auto t0 = Clock::now();
  EXPECT_EQ(0, Posix_sleep_ms(150));
  EXPECT_GE(Clock::now() - t0, 150ms);
}

// After qorn_signal_init a SIGINT neither ends the process nor lets a sleep
// resume: the sleep reports the interruption.
TEST(Signal, InterruptLeavesTheProcessRunningAndEndsTheSleep) {
  QORN_REQUIRE_FORK();
  qorn::test::PipeSignal ready;
  ASSERT_TRUE(ready.ok());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    qorn_signal_init();
    ready.send();
    _exit(Posix_sleep_ms(20000) == -1 ? 0 : 1);
  }
  ASSERT_TRUE(ready.wait(5000));
  // Repeated, in case the first one lands before the sleep has begun.
  int status = 0;
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    kill(pid, SIGINT);
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(Clock, WallClockReadingsAgree) {
  struct timeval before {
  }, after{};
  gettimeofday(&before, nullptr);
  const uint64_t us = Posix_time_us();
  const uint64_t ms = Posix_time_ms();
  const uint32_t tick = Posix_tick_ms();
  gettimeofday(&after, nullptr);
  const uint64_t lo = uint64_t(before.tv_sec) * 1'000'000 + before.tv_usec;
  const uint64_t hi = uint64_t(after.tv_sec) * 1'000'000 + after.tv_usec;
  EXPECT_GE(us, lo);
  EXPECT_LE(us, hi);
  EXPECT_GE(ms, lo / 1000);
  EXPECT_LE(ms, hi / 1000);
  // The tick is the same reading cut to 32 bits: between the two outside
  // readings, in wrapping arithmetic.
  EXPECT_LE(uint32_t(tick - uint32_t(lo / 1000)), uint32_t(hi / 1000 - lo / 1000));
}

}  // namespace

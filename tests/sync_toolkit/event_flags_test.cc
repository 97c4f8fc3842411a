// Event flags between threads.
#include <gtest/gtest.h>
#include <qorn/sync_toolkit.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_support.h"
#include "thread_probe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class EventFlagsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(1, Posix_event_init(&ev_)); }
  void TearDown() override { EXPECT_EQ(1, Posix_event_destroy(&ev_)); }
  uint32_t flags() {
    pthread_mutex_lock(&ev_.mutex);
    uint32_t f = ev_.flags;
    pthread_mutex_unlock(&ev_.mutex);
    return f;
  }
  // Waits (bounded) until pred holds.
  template <class Pred>
  static bool eventually(Pred pred) {
    for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(2ms))
      if (pred()) return true;
    return pred();
  }
  EventFlags ev_;
};

TEST_F(EventFlagsTest, OnePostWakesExactlyOneOfTwoAnyWaiters) {
  QORN_REQUIRE_THREADS();
  std::atomic<int> woken{0};
  std::atomic<pid_t> tids[2] = {0, 0};
  std::atomic<int> who{-1};
  auto waiter = [&](int i) {
    tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
    if (Posix_event_wait(&ev_, 0x1, QORN_EVENT_WAIT_ANY, 0) == 1) {
      who = i;
      ++woken;
    }
  };
  std::thread a(waiter, 0), b(waiter, 1);
  // Once its id is known, a waiter's only blocking call is the wait.
  for (auto& tid : tids) {
    ASSERT_TRUE(eventually([&] { return tid != 0; }));
    ASSERT_TRUE(qorn::test::wait_until_asleep(tid, 5s)) << "waiter never blocked";
  }
  EXPECT_EQ(0, woken);
  EXPECT_EQ(1, Posix_event_post(&ev_, 0x1, 0));
  EXPECT_TRUE(eventually([&] { return woken == 1; }));
  // The other one goes back to sleep in its wait; had it consumed the bit
  // too, it would have ended instead.
  ASSERT_NE(-1, who.load());
  EXPECT_TRUE(qorn::test::wait_until_asleep(tids[1 - who], 5s));
  EXPECT_EQ(1, woken) << "the bit was consumed twice";
  EXPECT_EQ(0u, flags());
  EXPECT_EQ(1, Posix_event_post(&ev_, 0x1, 0));  // lets the other one go
  a.join();
  b.join();
  EXPECT_EQ(2, woken);
  EXPECT_EQ(0u, flags());
}

// A met wait clears every bit of the mask, also those that were not set.
TEST_F(EventFlagsTest, ImmediateWaitsAndWhatTheyLeave) {
  struct Case {
    uint32_t before, mask;
    uint8_t mode;
    int want;
    uint32_t after;
  };
  const Case cases[] = {
      {0x3, 0x6, QORN_EVENT_WAIT_ANY, 1, 0x1},
      {0x3, 0x6, 7, 1, 0x1},  // any value but 1 is any-mode
      {0x7, 0x3, QORN_EVENT_WAIT_ALL, 1, 0x4},
      {0x5, 0x0, QORN_EVENT_WAIT_ALL, 1, 0x5},  // empty mask: met at once
      {0x4, 0x5, QORN_EVENT_WAIT_ALL, 0, 0x4},  // times out, flags kept
      {0x5, 0x0, QORN_EVENT_WAIT_ANY, 0, 0x5},  // empty mask: never met
      {0x8, 0x7, QORN_EVENT_WAIT_ANY, 0, 0x8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.before << " mask 0x" << c.mask << " mode "
                                    << int(c.mode));
    Posix_event_clear(&ev_, 0xFFFFFFFF);
    Posix_event_post(&ev_, c.before, 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(c.want, Posix_event_wait(&ev_, c.mask, c.mode, 60));
    if (c.want == 0) {
      EXPECT_GE(Clock::now() - t0, 60ms);
    }
    EXPECT_EQ(c.after, flags());
  }
}

TEST_F(EventFlagsTest, AllModeWaitsForTheLastBit) {
  QORN_REQUIRE_THREADS();
  Posix_event_post(&ev_, 0x1, 0);
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    EXPECT_EQ(1, Posix_event_wait(&ev_, 0x3, QORN_EVENT_WAIT_ALL, 0));
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return tid != 0; }));
  EXPECT_TRUE(qorn::test::wait_until_asleep(tid, 5s)) << "one bit of two ended the wait";
  EXPECT_FALSE(done);
  EXPECT_EQ(0x1u, flags());
  // A post made while holding the mutex (locked = 1).
  pthread_mutex_lock(&ev_.mutex);
  EXPECT_EQ(1, Posix_event_post(&ev_, 0x2, 1));
  pthread_mutex_unlock(&ev_.mutex);
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(0u, flags());
}

TEST_F(EventFlagsTest, TimedWaitEndsWhenPostedInTime) {
  QORN_REQUIRE_THREADS();
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::thread poster([&] {
    // Posted while the wait sleeps, not before it began.
    if (qorn::test::wait_until_asleep(self, 5s)) Posix_event_post(&ev_, 0x10, 0);
  });
  EXPECT_EQ(1, Posix_event_wait(&ev_, 0x30, QORN_EVENT_WAIT_ANY, 5000));
  poster.join();
  EXPECT_EQ(0u, flags());
}

TEST_F(EventFlagsTest, CheckAndClearLeaveOtherBits) {
  Posix_event_post(&ev_, 0x6, 0);
  const struct {
    uint32_t mask;
    int want;
  } cases[] = {{0x0, 1}, {0x2, 1}, {0x6, 1}, {0x7, 0}, {0x1, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.want, Posix_event_check(&ev_, c.mask)) << c.mask;
  EXPECT_EQ(0x6u, flags());
  EXPECT_EQ(1, Posix_event_clear(&ev_, 0x3));
  EXPECT_EQ(0x4u, flags());
}

// Producers and consumers hammering one flags word: each post of a bit is
// consumed once (ThreadSanitizer checks the locking).
TEST_F(EventFlagsTest, EveryPostIsConsumedOnce) {
  QORN_REQUIRE_THREADS();
  constexpr int kRounds = 300;
  std::atomic<int> consumed{0};
  std::thread consumer([&] {
    for (int i = 0; i < kRounds; ++i)
      if (Posix_event_wait(&ev_, 0x1, QORN_EVENT_WAIT_ANY, 5000) == 1) ++consumed;
  });
  for (int i = 0; i < kRounds; ++i) {
    Posix_event_post(&ev_, 0x1, 0);
    // Next post only once the bit was taken, so no post merges with another.
    ASSERT_TRUE(eventually([&] { return Posix_event_check(&ev_, 0x1) == 0; }));
  }
  consumer.join();
  EXPECT_EQ(kRounds, consumed);
}

}  // namespace

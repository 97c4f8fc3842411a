// Single-threaded checks: deadline arithmetic, result mapping of the thread
// mutexes, 4-byte rounding.
#include <gtest/gtest.h>
#include <pthread.h>
#include <qorn/sync_toolkit.h>

#include <cstdint>

#include "deadline.h"

namespace {

// Checks three helpers that need no second thread: turning a start time plus milliseconds into an
// absolute timespec, reducing pthread mutex results to 1 or 0, and rounding a 32-bit size up to a
// multiple of 4. Two of the tests are tables of inputs and expected results, chosen around carries
// and wrap-around.
TEST(Deadline, CarriesNanosecondsIntoSeconds) {
  constexpr std::int64_t S = 1'700'000'000;
  struct Case {
    std::int64_t usec;
    std::uint32_t ms;
    std::int64_t want_sec;
    long want_nsec;
  };
  // First row: 600 ms plus 1500 ms is 2100 ms, so two seconds carry and 100,000,000 ns remain.
  // Last row: 4,294,967,295 ms is 4,294,967 s and 295 ms; adding 123,456 us gives 418,456,000 ns
  // with no further carry.
  const Case cases[] = {
      {600'000, 1500, S + 2, 100'000'000},  // the carry case
      {0, 0, S, 0},
      {0, 999, S, 999'000'000},
      {0, 1000, S + 1, 0},
      {400'000, 600, S + 1, 0},  // exactly 1e9 carries
      {999'999, 1, S + 1, 999'000},
      {123'456, 0xFFFFFFFFu, S + 4'294'967, 418'456'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "usec " << c.usec << " ms " << c.ms);
    const struct timespec t = qorn::sync::deadline_after(S, c.usec, c.ms);
    EXPECT_EQ(c.want_sec, t.tv_sec);
    EXPECT_EQ(c.want_nsec, t.tv_nsec);
  }
}

TEST(ThreadMutex, MapsTheSystemResultToOneOrZero) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "destroys a locked mutex on purpose, which ThreadSanitizer reports";
#endif
  pthread_mutex_t m;
  ASSERT_EQ(1, Posix_thread_mutex_init(&m));
  EXPECT_EQ(1, Posix_thread_mutex_lock(&m));
  EXPECT_EQ(EBUSY, pthread_mutex_trylock(&m));
  EXPECT_EQ(0, Posix_thread_mutex_destroy(&m));  // still locked: EBUSY
  EXPECT_EQ(1, Posix_thread_mutex_unlock(&m));
  EXPECT_EQ(1, Posix_thread_mutex_destroy(&m));

  // An error-checking mutex reports an unlock by a non-owner.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t checked;
  ASSERT_EQ(0, pthread_mutex_init(&checked, &attr));
  pthread_mutexattr_destroy(&attr);
  // Nobody holds the mutex yet, so the unlock gets an error, which the wrapper turns into 0.
  EXPECT_EQ(0, Posix_thread_mutex_unlock(&checked));
  EXPECT_EQ(1, Posix_thread_mutex_lock(&checked));
  EXPECT_EQ(0, Posix_thread_mutex_lock(&checked));  // EDEADLK
  EXPECT_EQ(1, Posix_thread_mutex_unlock(&checked));
  EXPECT_EQ(1, Posix_thread_mutex_destroy(&checked));
}

TEST(Align4, RoundsUpInThirtyTwoBits) {
  // Above 0xFFFFFFFC the next multiple of 4 is 2^32, which does not fit and wraps to 0.
  const std::uint32_t cases[][2] = {
      {0, 0},          {1, 4},          {3, 4},       {4, 4},
      {5, 8},          {8, 8},          {1023, 1024}, {0xFFFFFFFC, 0xFFFFFFFC},
      {0xFFFFFFFD, 0}, {0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c[1], qorn_align4(c[0])) << "n = " << c[0];
}

}  // namespace

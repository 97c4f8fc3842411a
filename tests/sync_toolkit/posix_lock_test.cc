// Named-semaphore locks across processes, unnamed semaphores across threads.
#include <gtest/gtest.h>
#include <qorn/sync_toolkit.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "pipe_signal.h"
#include "test_support.h"
#include "thread_probe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qorn::test::PipeSignal;

// Checks semaphores opened by name, which separate processes share, and unnamed ones in heap
// memory, which threads share. The blocking tests follow one sequence: the helper reports over a
// pipe just before it blocks, the test sees it asleep, checks that it has not got through, and
// only then releases it. A named semaphore keeps its value when it is opened again, so the tests
// that create this name unlink it at the end to let the next one start from 1.
constexpr const char* kName = "/qorn_test_lock";

int value_of(sem_t* s) {
  // If sem_getvalue fails, v stays -1, which matches none of the values the tests expect.
  int v = -1;
  sem_getvalue(s, &v);
  return v;
}

TEST(NamedLock, SecondInitSharesTheSemaphoreWithoutResettingIt) {
  sem_t* first = nullptr;
  sem_t* second = nullptr;
  ASSERT_EQ(0, Posix_mutex_init(&first, kName));
  EXPECT_EQ(1, value_of(first));
  ASSERT_EQ(0, Posix_mutex_lock(first));
  ASSERT_EQ(0, Posix_mutex_init(&second, kName));
  // The lock through first took the value from 1 to 0. Reading 0 here shows that the second init
  // did not set it back to 1, and the unlock through second then shows up in first.
  EXPECT_EQ(0, value_of(second));
  EXPECT_EQ(0, Posix_mutex_unlock(second));
  EXPECT_EQ(1, value_of(first));
  EXPECT_EQ(0, Posix_mutex_close(second));
  EXPECT_EQ(0, Posix_mutex_close(first));
  EXPECT_EQ(0, Posix_mutex_unlink(kName));
  EXPECT_EQ(0, Posix_mutex_unlink(kName));  // already gone: still 0
}

TEST(NamedLock, OtherProcessBlocksUntilUnlock) {
  QORN_REQUIRE_FORK();
  sem_t* lock = nullptr;
  ASSERT_EQ(0, Posix_mutex_init(&lock, kName));
  ASSERT_EQ(0, Posix_mutex_lock(lock));
  // Both pipes have to exist before the fork, so that parent and child hold ends of the same ones.
  PipeSignal started, got_it;
  ASSERT_TRUE(started.ok() && got_it.ok());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the lock by name instead of using the inherited handle, as an unrelated
    // process would.
    sem_t* mine = nullptr;
    if (Posix_mutex_init(&mine, kName) != 0) _exit(1);
    started.send();
    if (Posix_mutex_lock(mine) != 0) _exit(1);
    got_it.send();
    _exit(Posix_mutex_unlock(mine) == 0 ? 0 : 2);
  }
  // Once started, the child's only blocking call is the take: asleep means
  // held off by the lock.
  ASSERT_TRUE(started.wait(5000)) << "other process never started";
  EXPECT_TRUE(qorn::test::wait_until_asleep(pid, 5s)) << "other process never blocked";
  // A zero time-out only polls: no byte may be there while the parent holds the lock.
  EXPECT_FALSE(got_it.wait(0)) << "lock did not block the other process";
  EXPECT_EQ(0, Posix_mutex_unlock(lock));
  EXPECT_TRUE(got_it.wait(5000));
  int status = qorn::test::wait_bounded(pid, 5s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  Posix_mutex_close(lock);
  Posix_mutex_unlink(kName);
}

// The failure lines on standard output; a handle left by a failed init
// fails cleanly afterwards instead of crashing.
TEST(NamedLock, FailuresPrintTheirLine) {
  sem_t* bad = nullptr;
  qorn::test::StreamCapture captured_out(STDOUT_FILENO);
  EXPECT_EQ(-1, Posix_mutex_init(&bad, "/no/such/dir"));
  EXPECT_EQ(SEM_FAILED, bad);
  EXPECT_EQ(-1, Posix_mutex_lock(bad));
  EXPECT_EQ(-1, Posix_mutex_unlock(bad));
  // Closing the failed handle returns 0 and prints nothing, so four calls on a bad name or handle
  // leave three lines.
  EXPECT_EQ(0, Posix_mutex_close(bad));
  EXPECT_EQ(
      "Posix_mutex_init: Failed to create a semaphore /no/such/dir. \n"
      "Posix_mutex_lock: wait open timeout\n"
      "Posix_mutex_unlock: semaphore ulock error\n",
      captured_out.take());
}

struct HeapSem {
  sem_t* s = static_cast<sem_t*>(std::malloc(sizeof(sem_t)));
  ~HeapSem() {
    if (s) {
      // Posix_sem_destroy leaves the memory to its owner, so the free follows it.
      Posix_sem_destroy(s);
      std::free(s);
    }
  }
};

TEST(UnnamedSem, WaitTakesPostsAndTimesOut) {
  HeapSem sem;
  ASSERT_EQ(1, Posix_sem_init(sem.s, 1));
  auto t0 = Clock::now();
  // The wait returns 0 both when it takes the semaphore and when it times out. Only the elapsed
  // time and the value left behind tell the two apart.
  EXPECT_EQ(0, Posix_sem_wait(sem.s, 1000));
  EXPECT_LT(Clock::now() - t0, 900ms) << "an available semaphore must not wait";
  EXPECT_EQ(0, value_of(sem.s));

  t0 = Clock::now();
  EXPECT_EQ(0, Posix_sem_wait(sem.s, 150));  // time-out: the same result
  EXPECT_GE(Clock::now() - t0, 150ms);
  EXPECT_EQ(0, value_of(sem.s));

  EXPECT_EQ(1, Posix_sem_post(sem.s));
  EXPECT_EQ(1, Posix_sem_post(sem.s));
  EXPECT_EQ(2, value_of(sem.s));
}

TEST(UnnamedSem, PostFromAnotherThreadEndsAnUntimedWait) {
  QORN_REQUIRE_THREADS();
  HeapSem sem;
  ASSERT_EQ(1, Posix_sem_init(sem.s, 0));
  std::atomic<bool> woke{false};
  std::atomic<pid_t> tid{0};
  PipeSignal started;
  ASSERT_TRUE(started.ok());
  std::thread waiter([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    started.send();
    Posix_sem_wait(sem.s, 0);
    woke = true;
  });
  // After "started" the waiter's only blocking call is the wait.
  EXPECT_TRUE(started.wait(5000));
  EXPECT_TRUE(qorn::test::wait_until_asleep(tid, 5s)) << "waiter never blocked";
  EXPECT_FALSE(woke);
  EXPECT_EQ(1, Posix_sem_post(sem.s));
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(0, value_of(sem.s));
}

// A value the system refuses: the object is released by the call (a leak or
// double free shows in the address-sanitizer build).
TEST(UnnamedSem, FailedInitReleasesTheObject) {
  auto* sem = static_cast<sem_t*>(std::malloc(sizeof(sem_t)));
  ASSERT_NE(nullptr, sem);
  // sem_init takes an unsigned value, so -1 becomes larger than SEM_VALUE_MAX and is refused. A
  // HeapSem would free the object a second time, hence the plain pointer.
  EXPECT_EQ(0, Posix_sem_init(sem, -1));
}

}  // namespace

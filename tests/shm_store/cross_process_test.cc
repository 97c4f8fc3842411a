// The store between real processes: shared values, the System V log lock and
// record locks whose holder is killed.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "store_test_util.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using qorn::test::Pipe;
using qorn::test::raw;
using qorn::test::Rec;
using qorn::test::spawn;
using qorn::test::start_store;

// A child attaches the store anew, as another program of the device does.
int attach_like_another_process() {
  std::freopen("/dev/null", "w", stderr);
  return qorn_shm_init();
}

TEST(StoreCrossProcess, AValueSetInOneProcessIsSeenAtOnceInAnother) {
  QORN_REQUIRE_FORK();
  start_store();
  Pipe set, done;
  pid_t child = spawn([&] {
    if (attach_like_another_process() != 1) return 10;
    qorn_shm_set_picture_type(2);
    qorn_shm_set_update_request();
    set.signal();
    done.wait(5000ms);  // stays alive while the parent looks
    return qorn_shm_get_picture_enable() == 1 ? 0 : 11;
  });
  ASSERT_TRUE(set.wait(5000ms));
  EXPECT_EQ(qorn_shm_get_picture_type(), 2);
  EXPECT_EQ(qorn_shm_get_update_state(), 1);
  qorn_shm_set_picture_enable(1);
  done.signal();
  int status = qorn::test::wait_bounded(child, 5000ms);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StoreCrossProcess, LogSemaphoreStaysHeldAcrossStartupsUntilItsHolderDies) {
  QORN_REQUIRE_FORK();
  start_store();
  Pipe held, got;
  pid_t holder = spawn([&] {
    if (qorn_dbglog_lock() != 0) return 1;
    held.signal();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(held.wait(5000ms));
  pid_t waiter = spawn([&] {
    if (qorn_dbglog_lock() != 0) return 1;
    got.signal();
    return qorn_dbglog_unlock() == 0 ? 0 : 2;
  });
  // The kernel counts the processes blocked in a take: once it shows the
  // waiter, the waiter has reached the lock and is held off by it.
  bool waiting = false;
  for (int i = 0; i < 2500 && !waiting; ++i) {
    waiting = ::semctl(dbglog_sem_id, 0, GETNCNT) == 1;
    if (!waiting) {
      ASSERT_FALSE(got.wait(2ms)) << "second process took a held lock";
    }
  }
  ASSERT_TRUE(waiting) << "second process never reached the lock";
  // A process that starts the store meanwhile must not free the held lock.
  EXPECT_EQ(qorn::test::run_child(attach_like_another_process).status, 1);
  EXPECT_EQ(::semctl(dbglog_sem_id, 0, GETVAL), 0);
  // A release would have handed the lock to the waiter at once.
  EXPECT_EQ(::semctl(dbglog_sem_id, 0, GETNCNT), 1) << "store start-up released a held lock";
  EXPECT_FALSE(got.wait(0ms)) << "store start-up released a held lock";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(got.wait(5000ms)) << "lock not given back by a dead holder";
  int status = qorn::test::wait_bounded(waiter, 5000ms);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(::semctl(dbglog_sem_id, 0, GETVAL), 1);
}

TEST(StoreCrossProcess, AKilledRecordLockHolderDoesNotHangTheNextAccessor) {
  QORN_REQUIRE_FORK();
  QORN_REQUIRE_ROBUST_LIST();
  start_store();
  struct Case {
    const char* lock;
    std::size_t slot;
    void (*set)();
    bool (*check)();
  };
  const Case cases[] = {
      {"last_memory_lock", 96, [] { qorn_shm_set_picture_type(2); },
       [] { return qorn_shm_get_picture_type() == 2; }},
      {"tmp_new_setting_lock", 144, [] { qorn_shm_set_tmp_output_timing(14); },
       [] { return qorn_shm_get_tmp_output_timing() == 14; }},
      {"status_lock", 192, [] { qorn_shm_set_update_request(); },
       [] { return qorn_shm_get_update_state() == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(raw(Rec::status) + c.slot);
    Pipe held;
    pid_t holder = spawn([&] {
      if (::pthread_mutex_lock(mutex) != 0) return 1;
      held.signal();
      ::pause();
      return 0;
    });
    ASSERT_TRUE(held.wait(5000ms));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    // The next user, in another process, must get through.
    pid_t next = spawn([&] {
      c.set();
      return c.check() ? 0 : 1;
    });
    int status = qorn::test::wait_bounded(next, 5000ms);
    ASSERT_NE(status, -1) << "accessor hung on a lock whose holder was killed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // And the lock is healthy again for everyone after.
    EXPECT_TRUE(c.check());
    ASSERT_EQ(::pthread_mutex_trylock(mutex), 0);
    ::pthread_mutex_unlock(mutex);
  }
}

}  // namespace

// The device-wide System V locks, exercised by real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "pipe_signal.h"
#include "sync_toolkit.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using qorn::test::PipeSignal;
using qorn::test::wait_bounded;

int sem_value(int id) { return ::semctl(id, 0, GETVAL); }

// Runs fn in a forked child; fails the test if the child hangs or fails.
void expect_child_ok(const std::function<int()>& fn, std::chrono::milliseconds limit = 5s) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(fn());
  int status = wait_bounded(pid, limit);
  ASSERT_NE(status, -1) << "child did not finish in time (blocked?)";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(SysvSem, CreateMakesAFreeLockWithOpenPermissions) {
  int id = qorn_sem_create(QORN_DBGLOG_SEM_KEY);
  ASSERT_GE(id, 0);
  EXPECT_EQ(1, sem_value(id));
  struct semid_ds ds {};
  ASSERT_EQ(0, ::semctl(id, 0, IPC_STAT, &ds));
  EXPECT_EQ(0666u, ds.sem_perm.mode & 0777u);
  EXPECT_EQ(1u, ds.sem_nsems);
}

TEST(SysvSem, SecondProcessBlocksUntilTheHolderReleases) {
  QORN_REQUIRE_FORK();
  dbglog_sem_id = qorn_sem_create(QORN_DBGLOG_SEM_KEY);
  ASSERT_GE(dbglog_sem_id, 0);
  ASSERT_EQ(0, qorn_dbglog_lock());

  PipeSignal got_it;
  ASSERT_TRUE(got_it.ok());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A process of its own opens the set as the store start-up does.
    dbglog_sem_id = qorn_sem_create(QORN_DBGLOG_SEM_KEY);
    if (qorn_dbglog_lock() != 0) ::_exit(1);
    got_it.send();
    ::_exit(qorn_dbglog_unlock() == 0 ? 0 : 2);
  }
  EXPECT_FALSE(got_it.wait(300)) << "second take did not block";
  EXPECT_EQ(0, qorn_dbglog_unlock());
  EXPECT_TRUE(got_it.wait(5000)) << "second take never got the lock";
  int status = wait_bounded(pid, 5s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(1, sem_value(dbglog_sem_id));
}

TEST(SysvSem, HolderThatDiesGivesTheLockBack) {
  QORN_REQUIRE_FORK();
  evtlog_sem_id = qorn_sem_create(QORN_EVTLOG_SEM_KEY);
  ASSERT_GE(evtlog_sem_id, 0);
  PipeSignal holding;
  ASSERT_TRUE(holding.ok());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (qorn_evtlog_lock() != 0) ::_exit(1);
    holding.send();
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(holding.wait(5000));
  EXPECT_EQ(0, sem_value(evtlog_sem_id));
  ::kill(pid, SIGKILL);
  int status = wait_bounded(pid, 5s);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(1, sem_value(evtlog_sem_id));
  expect_child_ok([] { return qorn_evtlog_lock() == 0 && qorn_evtlog_unlock() == 0 ? 0 : 1; });
}

TEST(SysvSem, EveryOperationOnAnUnsetIdFailsAtOnce) {
  QORN_REQUIRE_FORK();
  ASSERT_EQ(-1, dbglog_sem_id);
  ASSERT_EQ(-1, evtlog_sem_id);
  expect_child_ok(
      [] {
        int (*const ops[])(void) = {qorn_dbglog_lock, qorn_dbglog_unlock, qorn_evtlog_lock,
                                    qorn_evtlog_unlock};
        for (auto op : ops)
          if (op() != -1) return 1;
        return qorn_sem_lock(-1) == -1 && qorn_sem_unlock(-1) == -1 ? 0 : 2;
      },
      2s);
}

TEST(SysvSem, ReleaseWithoutTakeRaisesTheValue) {
  QORN_REQUIRE_FORK();
  int id = qorn_sem_create(QORN_EVTLOG_SEM_KEY);
  ASSERT_GE(id, 0);
  ASSERT_EQ(0, qorn_sem_unlock(id));
  EXPECT_EQ(2, sem_value(id));
  // Two takes now go through without blocking.
  expect_child_ok([id] { return qorn_sem_lock(id) == 0 && qorn_sem_lock(id) == 0 ? 0 : 1; }, 2s);
}

// A second create for the key returns the same set and leaves its value,
// whatever it is: in particular a lock held by another process stays held.
TEST(SysvSem, CreatingAnExistingSetKeepsItsValue) {
  QORN_REQUIRE_FORK();
  int id = qorn_sem_create(QORN_DBGLOG_SEM_KEY);
  ASSERT_GE(id, 0);
  struct Case {
    const char* what;
    int delta;  // applied by a helper process that stays alive meanwhile
    int want;
  };
  const Case cases[] = {{"free", 0, 1}, {"held elsewhere", -1, 0}, {"over-released", +1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PipeSignal done;
    ASSERT_TRUE(done.ok());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.delta < 0 && qorn_sem_lock(id) != 0) ::_exit(1);
      if (c.delta > 0 && qorn_sem_unlock(id) != 0) ::_exit(1);
      done.send();
      ::pause();
      ::_exit(0);
    }
    ASSERT_TRUE(done.wait(5000));
    EXPECT_EQ(c.want, sem_value(id));
    EXPECT_EQ(id, qorn_sem_create(QORN_DBGLOG_SEM_KEY));
    EXPECT_EQ(c.want, sem_value(id));
    ::kill(pid, SIGKILL);
    wait_bounded(pid, 5s);
    EXPECT_EQ(1, sem_value(id)) << "undo did not restore the free state";
  }
}

// Processes starting together: one creates, the others open; the lock ends
// up free exactly once, never 0 (stuck) or 2 (two initialisers).
TEST(SysvSem, ConcurrentCreatorsAgreeOnOneFreeLock) {
  QORN_REQUIRE_FORK();
  constexpr int kProcs = 8;
  PipeSignal go;
  ASSERT_TRUE(go.ok());
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      go.wait(5000);
      int id = qorn_sem_create(QORN_EVTLOG_SEM_KEY);
      if (id < 0) ::_exit(1);
      // Each takes and releases once: no one may find it stuck at 0.
      if (qorn_sem_lock(id) != 0 || qorn_sem_unlock(id) != 0) ::_exit(2);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (int i = 0; i < kProcs; ++i) go.send();
  for (pid_t pid : pids) {
    int status = wait_bounded(pid, 10s);
    ASSERT_TRUE(WIFEXITED(status)) << "creator hung";
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  int id = ::semget(QORN_EVTLOG_SEM_KEY, 1, 0);
  ASSERT_GE(id, 0);
  EXPECT_EQ(1, sem_value(id));
}

// A set whose creator died before making it free is taken over after a
// bounded wait instead of staying locked for ever.
TEST(SysvSem, SetLeftUninitialisedByADeadCreatorIsTakenOver) {
  int raw = ::semget(QORN_DBGLOG_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(0, sem_value(raw));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(raw, qorn_sem_create(QORN_DBGLOG_SEM_KEY));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(1, sem_value(raw));
  EXPECT_LT(waited, 5s);
}

TEST(SysvSem, RemoveDeletesTheSetAndReportsFailure) {
  int id = qorn_sem_create(QORN_EVTLOG_SEM_KEY);
  ASSERT_GE(id, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, qorn_sem_remove(id));
  EXPECT_EQ(-1, qorn_sem_lock(id));
  EXPECT_EQ(-1, qorn_sem_remove(id));
  EXPECT_EQ("semapho free fail\n", testing::internal::GetCapturedStdout());
}

TEST(SysvSem, CreateFailureIsReported) {
  // No set may be created in this IPC namespace: SEMMNI 0.
  std::ofstream limits("/proc/sys/kernel/sem");
  limits << "250 32000 32 0\n";
  limits.close();
  if (!limits) GTEST_SKIP() << "cannot lower the semaphore limits here";
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, qorn_sem_create(QORN_DBGLOG_SEM_KEY));
  EXPECT_EQ("semapho get fail\n", testing::internal::GetCapturedStdout());
}

}  // namespace

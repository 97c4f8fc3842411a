// The device-wide System V locks, exercised by real processes.
#include <gtest/gtest.h>
#include <qorn/sync_toolkit.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pipe_signal.h"
#include "test_support.h"

// The ids as the library left them at process start, read before any test
// runs: the library's own initialiser is constant, so it has run by then.
static const int kDbglogIdAtStart = dbglog_sem_id;
static const int kEvtlogIdAtStart = evtlog_sem_id;

namespace {

using namespace std::chrono_literals;
using qorn::test::PipeSignal;
using qorn::test::wait_bounded;

int sem_value(int id) { return ::semctl(id, 0, GETVAL); }

void remove_set(key_t key) {
  const int id = ::semget(key, 0, 0);
  if (id >= 0) ::semctl(id, 0, IPC_RMID);
}

// A set made the way the device's other programs make it: semget with
// IPC_CREAT and 0666, then (when set_free) SETVAL 1, nothing else.
int peer_made_set(key_t key, bool set_free) {
  remove_set(key);
  const int id = ::semget(key, 1, IPC_CREAT | 0666);
  if (id < 0 || !set_free) return id;
  return ::semctl(id, 0, SETVAL, 1) == 0 ? id : -1;
}

// Such a program's take: one -1 with undo, as every take is.
bool peer_take(int id) {
  struct sembuf op {};
  op.sem_op = -1;
  op.sem_flg = SEM_UNDO;
  return ::semop(id, &op, 1) == 0;
}

// Waits until n processes are blocked in a take on the set, or a byte
// arrives on `instead` (then false: the take did not block).
bool await_blocked_takers(int id, int n, const PipeSignal& instead) {
  for (int i = 0; i < 2500; ++i) {
    if (::semctl(id, 0, GETNCNT) == n) return true;
    if (instead.wait(2)) return false;
  }
  return false;
}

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

// Every test starts as a process that has not run the store start-up, with
// neither set in the IPC namespace.
class SysvSem : public testing::Test {
 protected:
  void SetUp() override {
    remove_set(QORN_DBGLOG_SEM_KEY);
    remove_set(QORN_EVTLOG_SEM_KEY);
    dbglog_sem_id = -1;
    evtlog_sem_id = -1;
  }
};

TEST_F(SysvSem, CreateMakesAFreeLockWithOpenPermissions) {
  int id = qorn_sem_create(QORN_DBGLOG_SEM_KEY);
  ASSERT_GE(id, 0);
  EXPECT_EQ(1, sem_value(id));
  struct semid_ds ds {};
  ASSERT_EQ(0, ::semctl(id, 0, IPC_STAT, &ds));
  EXPECT_EQ(0666u, ds.sem_perm.mode & 0777u);
  EXPECT_EQ(1u, ds.sem_nsems);
}

TEST_F(SysvSem, SecondProcessBlocksUntilTheHolderReleases) {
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
  // The kernel counts the processes waiting in a take: the child is there,
  // not merely slow to start.
  EXPECT_TRUE(await_blocked_takers(dbglog_sem_id, 1, got_it)) << "second take did not block";
  EXPECT_EQ(0, qorn_dbglog_unlock());
  EXPECT_TRUE(got_it.wait(5000)) << "second take never got the lock";
  int status = wait_bounded(pid, 5s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(1, sem_value(dbglog_sem_id));
}

TEST_F(SysvSem, HolderThatDiesGivesTheLockBack) {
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

TEST_F(SysvSem, EveryOperationOnAnUnsetIdFailsAtOnce) {
  QORN_REQUIRE_FORK();
  EXPECT_EQ(-1, kDbglogIdAtStart);
  EXPECT_EQ(-1, kEvtlogIdAtStart);
  // Sets exist, so a take on a valid id would block: only the unset ids
  // keep these from hanging.
  ASSERT_GE(qorn_sem_create(QORN_DBGLOG_SEM_KEY), 0);
  ASSERT_GE(qorn_sem_create(QORN_EVTLOG_SEM_KEY), 0);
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

TEST_F(SysvSem, ReleaseWithoutTakeRaisesTheValue) {
  QORN_REQUIRE_FORK();
  int id = qorn_sem_create(QORN_EVTLOG_SEM_KEY);
  ASSERT_GE(id, 0);
  ASSERT_EQ(0, qorn_sem_unlock(id));
  EXPECT_EQ(2, sem_value(id));
  // Two takes now go through without blocking.
  expect_child_ok([id] { return qorn_sem_lock(id) == 0 && qorn_sem_lock(id) == 0 ? 0 : 1; }, 2s);
}

// A create for an existing key returns that set as it stands, whoever made
// it: a free lock is usable at once, and a lock held by another process
// stays held. "peer" sets are made the way the device's other programs
// make them (SETVAL 1 and no operation since), which leaves sem_otime at 0.
TEST_F(SysvSem, CreatingAnExistingSetKeepsItsValue) {
  QORN_REQUIRE_FORK();
  struct Case {
    const char* what;
    bool by_peer;
    int delta;  // applied by a helper process that stays alive meanwhile
    int want;
  };
  const Case cases[] = {
      {"ours, free", false, 0, 1},
      {"ours, held elsewhere", false, -1, 0},
      {"ours, over-released", false, +1, 2},
      {"peer's, never operated on", true, 0, 1},
      {"peer's, held elsewhere", true, -1, 0},
      {"peer's, over-released", true, +1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remove_set(QORN_DBGLOG_SEM_KEY);
    const int id =
        c.by_peer ? peer_made_set(QORN_DBGLOG_SEM_KEY, true) : qorn_sem_create(QORN_DBGLOG_SEM_KEY);
    ASSERT_GE(id, 0);
    ASSERT_EQ(1, sem_value(id));
    PipeSignal done;
    ASSERT_TRUE(done.ok());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.delta < 0 && !peer_take(id)) ::_exit(1);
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
    // The set opened here works as the lock between two processes.
    dbglog_sem_id = id;
    ASSERT_EQ(0, qorn_dbglog_lock());
    expect_child_ok([id] {
      struct sembuf op {};
      op.sem_op = -1;
      op.sem_flg = IPC_NOWAIT;
      return ::semop(id, &op, 1) == -1 && errno == EAGAIN ? 0 : 1;
    });
    EXPECT_EQ(0, qorn_dbglog_unlock());
    EXPECT_EQ(1, sem_value(id));
  }
}

// A program still setting the set up (created, SETVAL not yet done) while
// another starts: the opener waits for it and then uses the set as that
// program left it, free exactly once.
TEST_F(SysvSem, OpenerWaitsForAPeerStillSettingUp) {
  QORN_REQUIRE_FORK();
  const int id = peer_made_set(QORN_EVTLOG_SEM_KEY, false);
  ASSERT_GE(id, 0);
  PipeSignal started;
  ASSERT_TRUE(started.ok());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    started.send();
    evtlog_sem_id = qorn_sem_create(QORN_EVTLOG_SEM_KEY);
    if (evtlog_sem_id != id) ::_exit(1);
    if (qorn_evtlog_lock() != 0 || qorn_evtlog_unlock() != 0) ::_exit(2);
    ::_exit(0);
  }
  // Once started, the opener's only blocking call is the pause between its
  // looks at the set: asleep means it found the set not yet free and waits.
  ASSERT_TRUE(started.wait(5000));
  ASSERT_TRUE(qorn::test::wait_until_asleep(pid, 5s)) << "opener did not wait for the set";
  ASSERT_EQ(0, ::semctl(id, 0, SETVAL, 1));
  int status = wait_bounded(pid, 5s);
  ASSERT_NE(status, -1) << "opener hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: another set or -1, 2: lock unusable";
  EXPECT_EQ(1, sem_value(id)) << "made free twice or left taken";
}

// Processes starting together: one creates, the others open; the lock ends
// up free exactly once, never 0 (stuck) or 2 (two initialisers).
TEST_F(SysvSem, ConcurrentCreatorsAgreeOnOneFreeLock) {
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

// A set whose creator died before making it free (still at 0, never
// operated on) is taken over after a bounded wait instead of staying locked
// for ever; the wait gives a live creator the time to finish.
TEST_F(SysvSem, SetLeftUninitialisedByADeadCreatorIsTakenOver) {
  const int raw = peer_made_set(QORN_DBGLOG_SEM_KEY, false);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(0, sem_value(raw));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(raw, qorn_sem_create(QORN_DBGLOG_SEM_KEY));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(1, sem_value(raw));
  EXPECT_GE(waited, 900ms) << "taken over without waiting for its creator";
  EXPECT_LT(waited, 5s);
}

TEST_F(SysvSem, RemoveDeletesTheSetAndReportsFailure) {
  int id = qorn_sem_create(QORN_EVTLOG_SEM_KEY);
  ASSERT_GE(id, 0);
  qorn::test::StreamCapture captured_out(STDOUT_FILENO);
  EXPECT_EQ(0, qorn_sem_remove(id));
  EXPECT_EQ(-1, qorn_sem_lock(id));
  EXPECT_EQ(-1, qorn_sem_remove(id));
  EXPECT_EQ("semapho free fail\n", captured_out.take());
}

TEST_F(SysvSem, CreateFailureIsReported) {
  // No set may be created in this IPC namespace: SEMMNI 0. The limits are
  // put back afterwards for whatever runs next in this namespace.
  const std::string saved = qorn::test::read_file("/proc/sys/kernel/sem");
  std::ofstream limits("/proc/sys/kernel/sem");
  limits << "250 32000 32 0\n";
  limits.close();
  if (!limits || saved.empty()) GTEST_SKIP() << "cannot lower the semaphore limits here";
  qorn::test::StreamCapture captured_out(STDOUT_FILENO);
  const int id = qorn_sem_create(QORN_DBGLOG_SEM_KEY);
  const std::string out = captured_out.take();
  ASSERT_TRUE(qorn::test::write_file("/proc/sys/kernel/sem", saved));
  EXPECT_EQ(-1, id);
  EXPECT_EQ("semapho get fail\n", out);
  EXPECT_GE(qorn_sem_create(QORN_DBGLOG_SEM_KEY), 0) << "limits not restored";
}

}  // namespace

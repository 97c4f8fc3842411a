// A log writer whose take of a log lock fails writes its line all the same,
// but must never give back the lock it did not take: that release would
// raise the semaphore to 2 and let two writers in at once from then on.
//
// The take is made to fail by this binary's own semop, which the library's
// objects, linked in statically, call instead of the C library's: while
// armed it fails every take of one set with ENOMEM (the kernel could not
// record the undo), as a real take can fail while the set itself is sound.
// Everything else, the releases included, reaches the kernel.
#include <errno.h>
#include <gtest/gtest.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "log_test_util.h"
#include "test_support.h"

namespace {

std::atomic<int> failing_set{-1};
std::atomic<int> failed_takes{0};

}  // namespace

extern "C" int semop(int id, struct sembuf* ops, size_t count) noexcept {
  if (id == failing_set.load() && count == 1 && ops[0].sem_op < 0) {
    failed_takes.fetch_add(1);
    errno = ENOMEM;
    return -1;
  }
  return ::semtimedop(id, ops, count, nullptr);
}

namespace {

using qorn::logtest::kFull;
using qorn::logtest::last_text;
using qorn::logtest::make_file;

constexpr char kPair1[] = "/var/www/qorn1.log";
constexpr char kPair2[] = "/var/www/qorn2.log";
constexpr char kText[] = "written without the lock";

enum Lock { kDebugLock, kEventLock };

// Each writer with the lock whose take fails, the file its line goes to
// and its result: -1 for a write without its own lock, the release's 0
// when only the event lock of a debug log's save into the ring failed.
struct Case {
  const char* name;
  int (*write)(const char*);
  Lock failing;
  bool pair_full;  // qorn1.log full, so the write saves it into the ring
  const char* file;
  int result;
};
constexpr Case kCases[] = {
    {"debug pair", qorn_debug_log_write, kDebugLock, false, kPair1, -1},
    {"voice", qorn_parlowire_log_write, kDebugLock, false, "/var/www/Parlowire.log", -1},
    {"event ring", add_evenetlog, kEventLock, false, "/var/www/elog/qornEvent1.log", -1},
    {"debug save into the ring", qorn_debug_log_write, kEventLock, true, kPair2, 0},
};

// In the child: the write with the take failing, then both locks' values
// (read before the child ends, whose undo would hide a stray release) and
// the write's result, as one line on standard output.
int write_with_failing_take(const Case& c) {
  if (qorn_shm_init() != 1 || dbglog_sem_id < 0 || evtlog_sem_id < 0) return 10;
  qorn_shm_set_debug_log_index(0);
  failing_set = c.failing == kDebugLock ? dbglog_sem_id : evtlog_sem_id;
  const int rc = c.write(kText);
  failing_set = -1;
  std::printf("locks %d %d, result %d\n", ::semctl(dbglog_sem_id, 0, GETVAL),
              ::semctl(evtlog_sem_id, 0, GETVAL), rc);
  return failed_takes.load() > 0 ? 0 : 11;  // 11: the take never came, nothing was tested
}

TEST(LogLockTake, AWriterNeverGivesBackALockItFailedToTake) {
  QORN_REQUIRE_FORK();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qorn::test::fresh_device_folders());
    ASSERT_EQ(0, ::mkdir("/var/www/elog", 0755));
    if (c.pair_full) {
      ASSERT_TRUE(make_file(kPair1, kFull));
    }
    // A fresh process: no ring position or kept folder from the case before.
    const qorn::test::ChildRun run = qorn::test::run_child([&] { return write_with_failing_take(c); });
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ("locks 1 1, result " + std::to_string(c.result) + "\n", run.out);
    EXPECT_EQ(kText, last_text(c.file));
  }
}

}  // namespace

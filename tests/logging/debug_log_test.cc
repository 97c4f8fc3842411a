// Debug prints: routing by target and mode, the debug log pair with its
// saves into the log directory, and the voice-feature log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "log_test_util.h"
#include "test_support.h"

namespace {

using qorn::logtest::capture_stderr;
using qorn::logtest::event_path;
using qorn::logtest::file_size;
using qorn::logtest::kFull;
using qorn::logtest::last_text;
using qorn::logtest::lines_of;
using qorn::logtest::make_file;
using qorn::logtest::same_bytes;
using qorn::test::file_exists;
using qorn::test::read_file;

constexpr char kPair1[] = "/var/www/qorn1.log";
constexpr char kPair2[] = "/var/www/qorn2.log";
constexpr char kParlowire[] = "/var/www/Parlowire.log";
constexpr char kParlowireSaved[] = "/var/www/elog/Parlowire1.log";
constexpr int kLineOverhead = 22 + 1;  // "[time] " and the newline

// The three file writers, each with the file its line goes to while the
// debug pair's index is 0 and the event ring is empty.
const struct {
  const char* name;
  int (*write)(const char*);
  const char* file;
} kWriters[] = {
    {"debug pair", qorn_debug_log_write, kPair1},
    {"voice", qorn_parlowire_log_write, kParlowire},
    {"event ring", add_evenetlog, "/var/www/elog/qornEvent1.log"},
};

class DebugLog : public testing::Test {
 protected:
  void SetUp() override {
    capture_stderr([] { qorn_shm_init(); });
    ASSERT_NE(nullptr, g_pQuoronSystemStatus);
    ASSERT_EQ(0, qorn_inq_print(nullptr));
    clear_files();  // whatever ran before in this process
  }
  static void clear_files() {
    for (const char* p : {kPair1, kPair2, kParlowire, kParlowireSaved}) ::unlink(p);
    for (int n = 0; n <= 8; ++n) ::unlink(event_path(n).c_str());
  }
};

TEST_F(DebugLog, TargetAgainstModeChoosesTheOutput) {
  enum Out { kStderr, kPair, kParlo, kNowhere };
  const struct {
    int32_t mode;
    int32_t target;
    Out out;
  } cases[] = {
      {0, 0, kStderr},
      {0, 7, kStderr},
      {0, QORN_DBG_TO_LOG, kStderr},
      {0, QORN_DBG_TO_PARLOWIRE, kStderr},
      {0, 3, kStderr},
      {7, 0, kStderr},
      {7, 7, kPair},
      {7, QORN_DBG_TO_LOG, kPair},
      {7, QORN_DBG_TO_PARLOWIRE, kParlo},
      {7, 3, kNowhere},
      {7, -7, kNowhere},
      {QORN_DBG_TO_LOG, QORN_DBG_TO_LOG, kPair},
      {QORN_DBG_TO_LOG, QORN_DBG_TO_PARLOWIRE, kParlo},
      {QORN_DBG_TO_PARLOWIRE, QORN_DBG_TO_PARLOWIRE, kPair},  // equal to the mode wins
      {QORN_DBG_TO_PARLOWIRE, QORN_DBG_TO_LOG, kPair},
      {QORN_DBG_TO_PARLOWIRE, 0, kStderr},
      {-1, -1, kPair},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", target " << c.target);
    clear_files();
    qorn_shm_set_debug_log_index(0);
    qorn_shm_set_debug_log_mode(c.mode);
    int rc = -2;
    std::string err = capture_stderr([&] { rc = qorn_debug_print(c.target, "mod", "value=%d", 5); });
    EXPECT_EQ(c.out == kStderr ? "[mod] value=5\n" : "", err);
    EXPECT_EQ(c.out == kStderr ? 14 : 0, rc);
    EXPECT_EQ(c.out == kPair ? "[mod] value=5" : "", last_text(kPair1));
    EXPECT_EQ(c.out == kParlo ? "[mod] value=5" : "", last_text(kParlowire));
    EXPECT_FALSE(file_exists(kPair2));
  }
}

TEST_F(DebugLog, TextIsTagInBracketsABlankAndTheMessage) {
  const std::string long_msg(2000, 'm');
  const struct {
    const char* tag;
    const char* format;
    const char* arg;
    std::string want;  // on standard error, before the newline
  } cases[] = {
      {"strm_main", "hello %s", "there", "[strm_main] hello there"},
      {nullptr, "x=%s", "5", "x=5"},
      {"tag", nullptr, nullptr, "[tag] "},
      {"t", "%s", "50%d and %s", "[t] 50%d and %s"},  // reaches the stream unchanged
      {"t", "%s", long_msg.c_str(), "[t] " + std::string(1022 - 4, 'm')},
      {long_msg.c_str(), "%s", "lost", "[" + std::string(1021, 'm')},
  };
  qorn_shm_set_debug_log_mode(0);
  for (const auto& c : cases) {
    int rc = 0;
    std::string err = capture_stderr([&] { rc = qorn_debug_print(0, c.tag, c.format, c.arg); });
    EXPECT_EQ(c.want + "\n", err);
    EXPECT_EQ(static_cast<int>(c.want.size() + 1), rc);
  }
  int rc = -1;
  EXPECT_EQ("", capture_stderr([&] { rc = qorn_debug_print(0, nullptr, nullptr); }));
  EXPECT_EQ(0, rc);

  // In a file the same text stands behind the time stamp.
  qorn_shm_set_debug_log_mode(7);
  qorn_shm_set_debug_log_index(0);
  EXPECT_EQ(0, qorn_debug_print(QORN_DBG_TO_LOG, "strm_main", "hello %d", 1));
  auto lines = lines_of(kPair1);
  ASSERT_EQ(1u, lines.size());
  std::string_view text;
  ASSERT_TRUE(qorn::logtest::split_stamp(lines[0], &text)) << lines[0];
  EXPECT_EQ("[strm_main] hello 1", text);
}

// Index 0 or 1: a full current file is saved into the log directory and the
// other file restarts with the new line.
TEST_F(DebugLog, PairSwitchesAtFourMebibytes) {
  const struct {
    int index;
    off_t size;    // of the current file
    bool log_dir;  // "/var/www/elog" present
    int want_index;
    bool saved;
  } cases[] = {
      {0, kFull - 1, true, 0, false}, {0, kFull, true, 1, true},   {1, kFull, true, 0, true},
      {1, kFull - 1, true, 1, false}, {0, kFull, false, 1, false},  // the save fails; the switch happens all
                                                                    // the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << ", size " << c.size << ", dir " << c.log_dir);
    clear_files();
    if (c.log_dir) {
      ASSERT_EQ(0, qorn_inq_print(nullptr));
    } else {
      ASSERT_EQ(0, ::rmdir("/var/www/elog"));
    }
    const char* current = c.index == 0 ? kPair1 : kPair2;
    const char* other = c.index == 0 ? kPair2 : kPair1;
    ASSERT_TRUE(make_file(current, c.size, "current head\n"));
    ASSERT_TRUE(make_file(other, 15, "old generation\n"));
    qorn_shm_set_debug_log_index(c.index);

    std::string err;
    int rc = -2;
    err = capture_stderr([&] { rc = qorn_debug_log_write("new line"); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(c.want_index, qorn_shm_get_debug_log_index());
    if (c.want_index == c.index) {
      EXPECT_EQ("", err);
      EXPECT_EQ(c.size + off_t{kLineOverhead + 8}, file_size(current));
      EXPECT_EQ("new line", last_text(current));
      EXPECT_EQ("old generation\n", read_file(other));
    } else {
      EXPECT_EQ("[find_NextFileToSave:346] ERROR saveindex=0\n", err);
      auto lines = lines_of(other);
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ("new line", last_text(other));
      EXPECT_EQ(c.size, file_size(current));
    }
    if (c.saved) {
      EXPECT_TRUE(same_bytes(read_file(current), read_file(event_path(0))));
    } else {
      EXPECT_FALSE(file_exists(event_path(0)));
    }
  }
}

TEST_F(DebugLog, SavedLogsTakeTheSlotThatFindNextFileToSaveFrees) {
  clear_files();
  for (int n = 0; n <= 6; ++n) ASSERT_TRUE(make_file(event_path(n), 0));
  ASSERT_TRUE(make_file(kPair1, kFull, "gen A\n"));
  qorn_shm_set_debug_log_index(0);
  EXPECT_EQ("", capture_stderr([] { EXPECT_EQ(0, qorn_debug_log_write("x")); }));
  EXPECT_EQ(kFull, file_size(event_path(7)));
  EXPECT_FALSE(file_exists(event_path(0)));
  EXPECT_EQ(1, qorn_shm_get_debug_log_index());
}

// Any index but 0 and 1: the current file is chosen from what is on disk.
TEST_F(DebugLog, UndeterminedIndexChoosesTheFileFromDisk) {
  struct File {
    off_t size;  // -1: missing
    long age;    // seconds before now
  };
  const struct {
    int index;
    File one, two;
    int want_index;
    const char* target;
    bool truncated;  // target holds only the new line
  } cases[] = {
      {-1, {-1, 0}, {-1, 0}, 0, kPair1, true},
      {5, {-1, 0}, {100, 50}, 0, kPair1, true},
      {-1, {kFull, 10}, {100, 50}, 1, kPair2, true},  // qorn1 newer and full
      {2, {kFull - 1, 10}, {100, 50}, 0, kPair1, false},
      {-1, {kFull, 50}, {100, 10}, 0, kPair1, false},  // qorn2 newer
      {-1, {kFull, 50}, {100, 50}, 0, kPair1, false},  // same second
      {-1, {100, 50}, {-1, 0}, 0, kPair1, false},      // qorn2 created empty, newer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case want " << c.target << " from index " << c.index);
    clear_files();
    for (auto [path, f] : {std::pair{kPair1, c.one}, std::pair{kPair2, c.two}}) {
      if (f.size < 0) continue;
      ASSERT_TRUE(make_file(path, f.size, "old\n"));
      ASSERT_TRUE(qorn::logtest::set_mtime(path, -f.age));
    }
    qorn_shm_set_debug_log_index(c.index);
    EXPECT_EQ(0, qorn_debug_log_write("fresh"));
    EXPECT_EQ(c.want_index, qorn_shm_get_debug_log_index());
    EXPECT_EQ("fresh", last_text(c.target));
    off_t before = c.target == kPair1 ? c.one.size : c.two.size;
    EXPECT_EQ((c.truncated ? 0 : before) + off_t{kLineOverhead + 5}, file_size(c.target));
    if (c.one.size >= 0) {
      EXPECT_TRUE(file_exists(kPair2)) << "qorn2.log is created by the size check";
    }
    EXPECT_FALSE(file_exists(event_path(0))) << "nothing is saved";
  }
}

TEST_F(DebugLog, ParlowireMovesAsideAtFourMebibytes) {
  const struct {
    off_t size;
    bool moved;
  } cases[] = {{kFull - 1, false}, {kFull, true}, {kFull + 100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    clear_files();
    ASSERT_TRUE(make_file(kParlowireSaved, 3, "old"));
    ASSERT_TRUE(make_file(kParlowire, c.size, "voice\n"));
    EXPECT_EQ(0, qorn_parlowire_log_write("said"));
    EXPECT_EQ("said", last_text(kParlowire));
    if (c.moved) {
      EXPECT_EQ(c.size, file_size(kParlowireSaved));
      EXPECT_EQ(1u, lines_of(kParlowire).size());
    } else {
      EXPECT_EQ(3, file_size(kParlowireSaved));
      EXPECT_EQ(c.size + off_t{kLineOverhead + 4}, file_size(kParlowire));
    }
  }
}

// A full voice log moved to another file system is copied into a
// temporary file beside Parlowire1.log and renamed over it: a copy that
// fails (the file system is full) leaves the previous Parlowire1.log whole,
// the full log in place with the new line, and no temporary file.
TEST_F(DebugLog, ParlowireCopiedAcrossFileSystemsReplacesTheOldCopyWhole) {
  const struct {
    const char* size;  // of the file system over the log directory
    bool moved;
  } cases[] = {{"size=16m", true}, {"size=1m", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    clear_files();
    ASSERT_EQ(0, ::mount("tmpfs", "/var/www/elog", "tmpfs", 0, c.size)) << "needs the test sandbox";
    ASSERT_TRUE(make_file(kParlowireSaved, 4, "old\n"));
    // Written out, not a hole: the copy must need the room it has not.
    const std::string full = "voice\n" + std::string(kFull - 7, 'v') + "\n";
    ASSERT_TRUE(qorn::test::write_file(kParlowire, full));
    EXPECT_EQ(0, qorn_parlowire_log_write("said"));
    EXPECT_EQ("said", last_text(kParlowire));
    if (c.moved) {
      EXPECT_TRUE(same_bytes(full, read_file(kParlowireSaved)));
      EXPECT_EQ(1u, lines_of(kParlowire).size());
    } else {
      EXPECT_EQ("old\n", read_file(kParlowireSaved));
      EXPECT_EQ(kFull + off_t{kLineOverhead + 4}, file_size(kParlowire));
    }
    EXPECT_EQ(std::vector<std::string>{}, qorn::logtest::names_with_prefix("/var/www/elog", ".Parlowire1"));
    ASSERT_EQ(0, ::umount2("/var/www/elog", MNT_DETACH));
  }
}

// Where a log file may be appended to but not read (write permission
// only), the writer appends without looking at the last byte; the line is
// never dropped. The writer runs in a child without the capabilities that
// would let it read anyway.
TEST_F(DebugLog, WriteOnlyLogFilesStillGetTheLine) {
  QORN_REQUIRE_FORK();
  for (const auto& w : kWriters) {
    SCOPED_TRACE(w.name);
    clear_files();
    qorn_shm_set_debug_log_index(0);
    ASSERT_TRUE(qorn::test::write_file(w.file, "[2026-12-16 06:00:00] before\n"));
    ASSERT_EQ(0, ::chmod(w.file, 0222));
    const int rc = qorn::test::run_child([&] {
                     std::freopen("/dev/null", "w", stderr);
                     __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
                     __user_cap_data_struct none[2] = {};
                     if (::syscall(SYS_capset, &header, none) != 0) return 20;
                     if (::open(w.file, O_RDWR) >= 0) return 21;  // the case under test did not arise
                     return w.write("appended") == 0 ? 0 : 1;
                   }).status;
    EXPECT_EQ(0, rc);
    const auto lines = lines_of(w.file);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("appended", last_text(w.file));
  }
}

// A full file whose last line a killed writer cut short keeps no torn end
// once the writers move on from it: the debug pair file before it is saved
// (its saved copy the same), also when the index was unknown and the pair
// switches without a save, and the voice log before it is moved aside.
TEST_F(DebugLog, FullFilesEndTheirTornLineBeforeTheyAreLeft) {
  const struct {
    const char* name;
    int index;  // of the debug pair
    int (*write)(const char*);
    const char* full;
    const char* left;  // where the full file ends up
  } cases[] = {
      {"debug pair", 0, qorn_debug_log_write, kPair1, "/var/www/elog/qornEvent0.log"},
      {"debug pair, index unknown", -1, qorn_debug_log_write, kPair1, kPair1},
      {"voice", 0, qorn_parlowire_log_write, kParlowire, kParlowireSaved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_files();
    qorn_shm_set_debug_log_index(c.index);
    ASSERT_TRUE(make_file(c.full, kFull, "[2026-12-16 06:00:00] whole\n"));
    // Cut short: the last byte is not a newline.
    ASSERT_TRUE(qorn::test::write_file(c.full, read_file(c.full).substr(0, kFull - 1) + "x"));
    if (c.index < 0) {
      // qorn1.log the newer of the pair: the writer moves on to qorn2.log.
      ASSERT_TRUE(make_file(kPair2, 10, "older\n"));
      ASSERT_TRUE(qorn::logtest::set_mtime(kPair2, -50));
    }
    capture_stderr([&] { EXPECT_EQ(0, c.write("next")); });
    const std::string left = read_file(c.left);
    ASSERT_EQ(static_cast<std::size_t>(kFull + 1), left.size());
    EXPECT_EQ("x\n", left.substr(left.size() - 2));
    if (c.full == kPair1) {
      EXPECT_TRUE(same_bytes(left, read_file(c.full))) << "the pair file keeps its generation, whole";
      EXPECT_EQ("next", last_text(kPair2));
      EXPECT_EQ(1u, lines_of(kPair2).size());
    }
    EXPECT_EQ(std::vector<std::string>{},
              qorn::logtest::names_with_prefix("/var/www/elog", ".qornEvent-save"));
  }
}

// The save of a full debug log copies it under the debug-log lock alone:
// the event writers of every process wait only for the slot and the
// rename. A peer holds the event-log lock; the saver is seen waiting for
// it with its copy already made, and finishes once the lock is free.
TEST_F(DebugLog, SaveCopiesBeforeItTakesTheEventLogLock) {
  QORN_REQUIRE_FORK();
  ASSERT_GE(evtlog_sem_id, 0);
  ASSERT_TRUE(make_file(kPair1, kFull, "gen A\n"));
  qorn_shm_set_debug_log_index(0);
  struct sembuf take {
    0, -1, SEM_UNDO
  };
  struct sembuf give {
    0, +1, SEM_UNDO
  };
  ASSERT_EQ(0, ::semop(evtlog_sem_id, &take, 1));
  const pid_t saver = ::fork();
  if (saver == 0) {
    std::freopen("/dev/null", "w", stderr);
    ::_exit(qorn_debug_log_write("after the save") == 0 ? 0 : 1);
  }
  bool waiting = false;
  for (int i = 0; i < 10000 && !waiting; ++i) {
    waiting = ::semctl(evtlog_sem_id, 0, GETNCNT) == 1;
    if (!waiting) ::usleep(1000);
  }
  const std::vector<std::string> temps = qorn::logtest::names_with_prefix("/var/www/elog", ".qornEvent-save");
  const off_t copied = temps.size() == 1 ? file_size("/var/www/elog/" + temps[0]) : -1;
  const bool slot_taken = file_exists(event_path(0));
  ASSERT_EQ(0, ::semop(evtlog_sem_id, &give, 1));
  const int status = qorn::test::wait_bounded(saver, std::chrono::seconds(10));
  ASSERT_TRUE(waiting) << "the saver never waited for the event-log lock";
  EXPECT_EQ(kFull, copied) << "the copy was not made before the event-log lock";
  EXPECT_FALSE(slot_taken) << "the slot was filled without the event-log lock";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(same_bytes(read_file(kPair1), read_file(event_path(0))));
  EXPECT_EQ(std::vector<std::string>{}, qorn::logtest::names_with_prefix("/var/www/elog", ".qornEvent-save"));
  EXPECT_EQ("after the save", last_text(kPair2));
}

// A line appended to a file whose last line a killed writer cut short
// starts on a line of its own; a whole or an empty file gets the line
// alone. Each writer has written once before in its process, so the check
// made with the line is what ends the torn line, not an event writer's
// first look over the ring.
TEST_F(DebugLog, LinesAfterATornEndStartOnALineOfTheirOwn) {
  const struct {
    const char* name;
    bool empty;                     // the file cut to nothing before the second line
    const char* tail;               // bytes appended after the first line
    std::vector<std::string> want;  // lines, stamps taken off
  } ends[] = {
      {"empty", true, "", {"second"}},
      {"whole", false, "whole\n", {"first", "whole", "second"}},
      {"cut", false, "cut", {"first", "cut", "second"}},
  };
  for (const auto& w : kWriters) {
    for (const auto& e : ends) {
      SCOPED_TRACE(std::string(w.name) + ", " + e.name);
      clear_files();
      qorn_shm_set_debug_log_index(0);
      auto run = qorn::logtest::run_child([&] {
        if (w.write("first") != 0) return 1;
        qorn::UniqueFd fd(::open(w.file, O_WRONLY | O_APPEND));
        if (!fd || (e.empty && ::ftruncate(fd.get(), 0) != 0)) return 2;
        const std::size_t n = std::strlen(e.tail);
        if (::write(fd.get(), e.tail, n) != static_cast<ssize_t>(n)) return 3;
        return w.write("second") != 0 ? 4 : 0;
      });
      ASSERT_EQ(0, run.status) << run.err;
      std::vector<std::string> got;
      for (const std::string& line : lines_of(w.file)) {
        std::string_view text;
        got.emplace_back(qorn::logtest::split_stamp(line, &text) ? std::string(text) : line);
      }
      EXPECT_EQ(e.want, got);
      EXPECT_EQ('\n', read_file(w.file).back());
    }
  }
}

// Without the store start-up the lock ids are -1: the line is still written
// and the failed release is the result. Each write runs in a fresh child,
// where the ids are set as the start-up left them (or not).
TEST(LogLocks, WritersGoOnWithoutTheLockAndReportTheRelease) {
  QORN_REQUIRE_FORK();
  ASSERT_EQ(0, qorn_inq_print(nullptr));
  for (bool started : {false, true}) {
    for (const auto& w : kWriters) {
      SCOPED_TRACE(testing::Message() << w.name << (started ? " after start-up" : " before start-up"));
      for (const char* p : {kPair1, kPair2, kParlowire}) ::unlink(p);
      for (int n = 0; n <= 8; ++n) ::unlink(event_path(n).c_str());
      const char* text = started ? "locked" : "unlocked";
      const int rc = qorn::test::run_child([&] {
                       std::freopen("/dev/null", "w", stderr);
                       if (started) {
                         qorn_shm_init();
                         qorn_shm_set_debug_log_index(0);
                       } else {
                         // As before the start-up: no locks, no status record.
                         dbglog_sem_id = -1;
                         evtlog_sem_id = -1;
                         g_pQuoronSystemStatus = nullptr;
                       }
                       return w.write(text) == (started ? 0 : -1) ? 0 : 1;
                     }).status;
      EXPECT_EQ(0, rc);
      EXPECT_EQ(text, last_text(w.file));
    }
  }
}

}  // namespace

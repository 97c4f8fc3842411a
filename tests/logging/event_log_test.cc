// Event log ring: composed text, choice of the current file, rotation at
// 4 MiB and the slot for saved debug logs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "log_test_util.h"
#include "test_support.h"

namespace {

using qorn::logtest::event_path;
using qorn::logtest::file_size;
using qorn::logtest::kFull;
using qorn::logtest::last_text;
using qorn::logtest::make_file;
using qorn::test::file_exists;

// Ends the file at path at kFull bytes, with a hole and then last (a
// newline, or another byte for a line cut short), keeping what is there.
bool extend_to_full(const std::string& path, char last = '\n') {
  qorn::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0666));
  return fd && ::ftruncate(fd.get(), kFull - 1) == 0 && ::pwrite(fd.get(), &last, 1, kFull - 1) == 1;
}

// Each test starts from an empty log directory. The ring position is kept
// per process, so lines whose file depends on it are written by a fresh
// child (run_child); the test process itself may have written before.
class EventLog : public testing::Test {
 protected:
  void SetUp() override {
    // Start-up prints its own line; keep it out of the captured output.
    qorn::logtest::capture_stderr([] { qorn_shm_init(); });
    ASSERT_EQ(0, qorn_inq_print(nullptr));
    if (DIR* d = ::opendir("/var/www/elog")) {
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.'))
          ::unlink(("/var/www/elog/" + std::string(e->d_name)).c_str());
      }
      ::closedir(d);
    }
  }
  static void clear_ring() {
    for (int n = 0; n <= 8; ++n) ::unlink(event_path(n).c_str());
  }
  static void make_ring(const std::set<int>& numbers) {
    clear_ring();
    for (int n : numbers) ASSERT_TRUE(make_file(event_path(n), 0));
  }
};

TEST_F(EventLog, ComposesTagsThenMessage) {
  const std::string long_msg(2000, 'x');
  const struct {
    uint32_t severity, kind, category;
    const char* msg;
    std::string want;
  } cases[] = {
      {4, 4, 5, "link down", "[MAJOR][ERROR][NETWORK]link down"},
      {1, 1, 1, "a", "[LOW][DEBUG][STREAM]a"},
      {6, 5, 9, "b", "[BLOCKER][FATAL][SYSTEM]b"},
      {5, 3, 6, "c", "[CRITICAL][WARN][DATETIME]c"},
      {4, 9, 0, "only severity", "[MAJOR]only severity"},  // kind and category out of range
      {2, 6, 10, "d", "[MINOR]d"},
      {3, 0, 8, "e", "[NORMAL][SECURITY]e"},
      // No severity tag exists for these: the line goes out without one.
      {0, 2, 7, "f", "[INFO][USER]f"},
      {7, 0, 0, "g", "g"},
      {UINT32_MAX, 2, 3, "h", "[INFO][AUDIO]h"},
      {4, 4, 5, "100% sure", "[MAJOR][ERROR][NETWORK]100% sure"},
      // Cut to the 1024-byte buffer with its terminator.
      {4, 4, 5, long_msg.c_str(), "[MAJOR][ERROR][NETWORK]" + std::string(1023 - 23, 'x')},
  };
  auto run = qorn::logtest::run_child([&] {
    int failed = 0;
    for (const auto& c : cases) failed += qorn_event_log(c.severity, c.kind, c.category, "%s", c.msg) != 0;
    return failed;
  });
  EXPECT_EQ(0, run.status);
  const auto lines = qorn::logtest::lines_of(event_path(1));
  ASSERT_EQ(std::size(cases), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view text;
    ASSERT_TRUE(qorn::logtest::split_stamp(lines[i], &text)) << lines[i];
    EXPECT_EQ(cases[i].want, text) << cases[i].severity << "/" << cases[i].kind << "/" << cases[i].category;
  }
}

TEST_F(EventLog, NullFormatOnlyMakesTheDirectory) {
  ASSERT_EQ(0, ::rmdir("/var/www/elog"));
  EXPECT_EQ(0, qorn_event_log(4, 4, 5, nullptr));
  EXPECT_TRUE(file_exists("/var/www/elog"));
  EXPECT_FALSE(file_exists(event_path(1)));
}

TEST_F(EventLog, LineMakesAMissingDirectoryAndLandsInTheRing) {
  ASSERT_EQ(0, ::rmdir("/var/www/elog"));
  auto run = qorn::logtest::run_child([] { return qorn_event_log(4, 2, 9, "%s", "after rmdir"); });
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("[MAJOR][INFO][SYSTEM]after rmdir", last_text(event_path(1)));
}

// Lines of one second share their time text; a line of the next second
// must show the new second, not the one before.
TEST_F(EventLog, EachLineCarriesTheLocalTimeItWasWrittenIn) {
  auto stamp_of = [](std::time_t t) {
    char text[32];
    struct tm local {};
    ::localtime_r(&t, &local);
    std::strftime(text, sizeof text, "[%Y-%m-%d %H:%M:%S] ", &local);
    return std::string(text);
  };
  // The child reports when it wrote each line: before and after, per line.
  void* mem =
      ::mmap(nullptr, 4 * sizeof(std::time_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mem);
  auto* times = static_cast<std::time_t*>(mem);
  auto run = qorn::logtest::run_child([times] {
    for (int i = 0; i < 2; ++i) {
      std::time_t before = std::time(nullptr);
      if (i == 1) {
        // Into the next second (bounded: at most a little over one second).
        while (std::time(nullptr) == times[1]) ::usleep(10'000);
        before = std::time(nullptr);
      }
      if (qorn_event_log(3, 2, 9, "line %d", i) != 0) return 1;
      times[2 * i] = before;
      times[2 * i + 1] = std::time(nullptr);
    }
    return 0;
  });
  EXPECT_EQ(0, run.status);
  const std::vector<std::pair<std::time_t, std::time_t>> windows = {{times[0], times[1]},
                                                                    {times[2], times[3]}};
  ::munmap(mem, 4 * sizeof(std::time_t));
  const auto lines = qorn::logtest::lines_of(event_path(1));
  ASSERT_EQ(2u, lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string stamp = lines[i].substr(0, 22);
    EXPECT_TRUE(stamp == stamp_of(windows[i].first) || stamp == stamp_of(windows[i].second))
        << lines[i] << " written between " << stamp_of(windows[i].first) << "and "
        << stamp_of(windows[i].second);
  }
  EXPECT_NE(lines[0].substr(0, 22), lines[1].substr(0, 22));
}

TEST_F(EventLog, FindLastEventLogByExistingFiles) {
  const struct {
    std::set<int> existing;
    int want;
    std::string message;
  } cases[] = {
      {{}, 0, "[find_LastEventLog]:384 index_to_save=0, 1\n"},
      {{1, 2, 3}, 2, "[find_LastEventLog]:379 index_to_save=2, 4\n"},
      {{2, 3, 4, 5, 6, 7, 8}, 7, "[find_LastEventLog]:379 index_to_save=7, 1\n"},
      {{2}, 7, "[find_LastEventLog]:379 index_to_save=7, 1\n"},
      {{1, 3}, 0, "[find_LastEventLog]:379 index_to_save=0, 2\n"},  // files after the gap are not looked at
      {{1, 2, 3, 4, 5, 6, 7}, 6, "[find_LastEventLog]:389 index_to_save=6, 7\n"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, -1, ""},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8}, -1, ""},
  };
  for (const auto& c : cases) {
    make_ring(c.existing);
    int got = 0;
    EXPECT_EQ(c.message, qorn::logtest::capture_stderr([&] { got = find_LastEventLog(); }));
    EXPECT_EQ(c.want, got) << c.message;
  }
}

// A process's first event goes to the file that find_LastEventLog names
// (number index + 1; number 0 while all eight exist).
TEST_F(EventLog, FirstEventOfAProcessGoesToTheLastWrittenFile) {
  QORN_REQUIRE_FORK();
  const struct {
    std::set<int> existing;
    int target;
  } cases[] = {
      {{}, 1},
      {{1, 2, 3}, 3},
      {{2, 3, 4, 5, 6, 7, 8}, 8},
      {{1, 2, 3, 4, 5, 6, 7}, 7},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 0},
  };
  for (const auto& c : cases) {
    make_ring(c.existing);
    auto run = qorn::logtest::run_child([] { return add_evenetlog("first") == 0 ? 0 : 1; });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("first", last_text(event_path(c.target))) << "target " << c.target;
    for (int n = 0; n <= 8; ++n) {
      if (n != c.target) {
        EXPECT_EQ(c.existing.count(n) ? 0 : -1, file_size(event_path(n))) << n;
      }
    }
  }
}

// The size is taken before the line: 4,194,303 bytes is not full, 4 MiB is.
TEST_F(EventLog, RotatesAtFourMebibytesAndDeletesTheFileAfterTheNewOne) {
  QORN_REQUIRE_FORK();
  const struct {
    std::vector<std::pair<int, off_t>> files;  // number, size
    int target;                                // file that receives the line
    int deleted;                               // -1: none
    std::string message;
  } cases[] = {
      {{{1, kFull - 1}, {3, 10}}, 1, -1, ""},
      {{{1, kFull}, {3, 10}}, 2, 3, "[add_evenetlog]:431 filename=/var/www/elog/qornEvent2.log\n"},
      {{{2, 10}, {3, 10}, {4, 10}, {5, 10}, {6, 10}, {7, 10}, {8, kFull}},
       1,
       2,
       "[add_evenetlog]:431 filename=/var/www/elog/qornEvent1.log\n"},
      // All eight exist: the current file is number 0 until the first rotation.
      {{{0, kFull}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}, {6, 10}, {7, 10}, {8, 10}},
       1,
       2,
       "[add_evenetlog]:431 filename=/var/www/elog/qornEvent1.log\n"},
  };
  for (const auto& c : cases) {
    clear_ring();
    off_t target_before = 0;
    for (auto [n, size] : c.files) {
      ASSERT_TRUE(make_file(event_path(n), size));
      if (n == c.target) target_before = size;
    }
    auto run = qorn::logtest::run_child([] { return add_evenetlog("next"); });
    EXPECT_EQ(0, run.status);
    // The ring's choice of the current file prints its own line first.
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    if (c.message.empty()) {
      EXPECT_EQ(std::string::npos, run.err.find("add_evenetlog")) << run.err;
    }
    EXPECT_EQ("next", last_text(event_path(c.target)));
    EXPECT_EQ(target_before + off_t{22 + 5}, file_size(event_path(c.target)));
    if (c.deleted >= 0) {
      EXPECT_FALSE(file_exists(event_path(c.deleted)));
    }
  }
}

TEST_F(EventLog, RotationsOfOneProcessFollowTheRing) {
  QORN_REQUIRE_FORK();
  auto run = qorn::logtest::run_child([] {
    int rc = add_evenetlog("a");  // qornEvent1.log
    for (int n = 1; n <= 3; ++n) {
      if (!make_file(event_path(n), kFull)) return 10;
      rc |= add_evenetlog("b");  // moves on to n + 1
    }
    return rc == 0 ? 0 : 1;
  });
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("b", last_text(event_path(4)));
  EXPECT_FALSE(file_exists(event_path(5)));
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(kFull, file_size(event_path(n)));
}

TEST_F(EventLog, FindNextFileToSaveMakesRoomOnlyWhenSevenExist) {
  const struct {
    std::set<int> existing;
    int want;
    int deleted;  // -1: none
    std::string message;
  } cases[] = {
      {{0, 1, 2, 3, 4, 5, 6}, 7, 0, ""},
      {{1, 2, 3, 4, 5, 6, 7}, 0, 1, ""},
      {{0, 1, 2, 3, 4, 5, 7}, 6, 7, ""},
      {{}, 0, -1, "[find_NextFileToSave:346] ERROR saveindex=0\n"},
      {{0, 1, 2}, 3, -1, "[find_NextFileToSave:346] ERROR saveindex=3\n"},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 0, -1, "[find_NextFileToSave:346] ERROR saveindex=-1\n"},
      {{0, 1, 2, 3, 4, 5, 6, 8}, 7, 0, ""},  // number 8 belongs to the event ring only
  };
  for (const auto& c : cases) {
    make_ring(c.existing);
    int got = -2;
    EXPECT_EQ(c.message, qorn::logtest::capture_stderr([&] { got = find_NextFileToSave(); }));
    EXPECT_EQ(c.want, got);
    for (int n = 0; n <= 8; ++n) {
      bool want = c.existing.count(n) && n != c.deleted;
      EXPECT_EQ(want, file_exists(event_path(n))) << "file " << n << ", case " << c.want;
    }
  }
}

// A process that last wrote two rotations ago still takes the first file
// as its current one. Finding it full, it must follow the ring to where the
// other processes write now, never rotate from its old place: that would
// delete their current file. When that file has no room either, the
// rotation starts from it.
TEST_F(EventLog, WriterThatSleptThroughTwoRotationsFollowsTheRing) {
  QORN_REQUIRE_FORK();
  const struct {
    bool current_full;  // the others' current file filled up meanwhile
    int target;         // file that receives the sleeper's line
    std::string message;
  } cases[] = {
      {false, 3, ""},
      {true, 4, "[add_evenetlog]:431 filename=/var/www/elog/qornEvent4.log\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    clear_ring();
    int wrote[2], wake[2], err[2];
    ASSERT_EQ(0, ::pipe(wrote));
    ASSERT_EQ(0, ::pipe(wake));
    ASSERT_EQ(0, ::pipe(err));
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::dup2(err[1], 2);  // what it prints, for the parent
      char x = 0;
      const int first = add_evenetlog("sleeper 1");  // qornEvent1.log
      std::fflush(stderr);
      (void)!::write(wrote[1], &x, 1);
      if (::read(wake[0], &x, 1) != 1) ::_exit(9);  // sleeps while the ring turns twice
      std::fflush(stderr);
      (void)!::write(2, "|", 1);  // what follows is the second event's
      ::_exit(first == 0 && add_evenetlog("sleeper 2") == 0 ? 0 : 1);
    }
    ::close(err[1]);
    char x = 0;
    ASSERT_EQ(1, ::read(wrote[0], &x, 1));
    // Another process: two rotations, then lines in its new current file.
    const int others = qorn::test::run_in_child([&] {
      std::freopen("/dev/null", "w", stderr);
      int rc = 0;
      for (int n = 1; n <= 2; ++n) {
        if (!extend_to_full(event_path(n))) return 10;
        rc |= add_evenetlog(("other " + std::to_string(n)).c_str());  // moves on to n + 1
      }
      rc |= add_evenetlog("other 3");
      if (c.current_full && !extend_to_full(event_path(3))) return 11;
      return rc;
    });
    ASSERT_EQ(0, others);
    ASSERT_EQ(1, ::write(wake[1], &x, 1));
    const int status = qorn::test::wait_bounded(sleeper, std::chrono::seconds(10));
    std::string printed;
    char buf[256];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
      printed.append(buf, static_cast<std::size_t>(n));
    for (int fd : {wrote[0], wrote[1], wake[0], wake[1], err[0]}) ::close(fd);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string after = printed.substr(printed.find('|') + 1);

    // The others' lines are all still there.
    auto lines3 = qorn::logtest::lines_of(event_path(3));
    std::vector<std::string> texts;
    for (const auto& l : lines3) {
      std::string_view t;
      if (qorn::logtest::split_stamp(l, &t)) texts.emplace_back(t);
    }
    std::vector<std::string> want3 = {"other 2", "other 3"};
    if (!c.current_full) want3.push_back("sleeper 2");
    EXPECT_EQ(want3, texts);
    EXPECT_EQ("sleeper 2", last_text(event_path(c.target)));
    EXPECT_EQ(c.message, after);
    EXPECT_EQ(c.current_full, file_exists(event_path(4)));
    EXPECT_FALSE(file_exists(event_path(5)));
    EXPECT_EQ(kFull, file_size(event_path(1)));
  }
}

// A writer killed mid-line leaves its file without a final newline. The
// file must not stay that way once the ring leaves it, and a process's
// first event ends such a line in any ring file, since nobody may append
// to it again.
TEST_F(EventLog, TornLastLinesAreEndedWhenTheRingMovesOn) {
  QORN_REQUIRE_FORK();
  const struct {
    const char* what;
    std::vector<std::pair<int, off_t>> files;  // number, size (a full one ends torn)
    int torn;                                  // the file that ends torn
  } cases[] = {
      {"rotation away from a full file", {{1, kFull}}, 1},
      {"a file behind the current one", {{1, 0}, {2, 0}, {3, 0}, {5, 0}}, 5},
      {"the current file of a fresh process", {{1, 0}, {2, 0}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_ring();
    for (auto [n, size] : c.files) {
      if (size == kFull) {
        ASSERT_TRUE(extend_to_full(event_path(n), '.'));
      } else {
        ASSERT_TRUE(qorn::test::write_file(event_path(n), "[2026-12-16 06:00:00] cut sh"));
      }
    }
    const off_t torn_size = file_size(event_path(c.torn));
    auto run = qorn::logtest::run_child([] { return add_evenetlog("next"); });
    EXPECT_EQ(0, run.status);
    const std::string text = qorn::test::read_file(event_path(c.torn));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
    // The cut line keeps what it had; nothing is glued to it.
    EXPECT_EQ(torn_size + 1,
              static_cast<off_t>(text.find('\n', static_cast<std::size_t>(torn_size - 1)) + 1));
  }
}

}  // namespace

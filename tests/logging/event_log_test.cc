// Event log ring: composed text, choice of the current file, rotation at
// 4 MiB and the slot for saved debug logs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "event_ring_layout.h"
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

// A process keeps its handle on the log directory between lines. Lines
// still go to the directory the name stands for now: after the directory
// was removed and made again (at once), and after it was renamed away and
// made again (from the next second on).
TEST_F(EventLog, LinesFollowALogDirectoryMadeAnew) {
  QORN_REQUIRE_FORK();
  auto run = qorn::logtest::run_child([] {
    if (qorn_event_log(3, 2, 9, "%s", "first") != 0) return 1;
    ::unlink(event_path(1).c_str());
    if (::rmdir("/var/www/elog") != 0) return 2;
    if (qorn_event_log(3, 2, 9, "%s", "after rmdir") != 0) return 3;
    if (::rename("/var/www/elog", "/var/www/elog.old") != 0 || ::mkdir("/var/www/elog", 0777) != 0) return 4;
    // Into the next second (bounded: at most a little over one second).
    const std::time_t renamed = std::time(nullptr);
    while (std::time(nullptr) == renamed) ::usleep(10'000);
    return qorn_event_log(3, 2, 9, "%s", "after rename") != 0 ? 5 : 0;
  });
  const std::string old_text = qorn::test::read_file("/var/www/elog.old/qornEvent1.log");
  ::unlink("/var/www/elog.old/qornEvent1.log");
  ::rmdir("/var/www/elog.old");
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_NE(std::string::npos, old_text.find("[NORMAL][INFO][SYSTEM]after rmdir"));
  EXPECT_EQ("[NORMAL][INFO][SYSTEM]after rename", last_text(event_path(1)));
}

// Lines of one second share their time text; a line of the next second
// must show the new second, not the one before.
// A log directory removed and made again, many times over, each time
// followed by a line: the process keeps one handle on it, whichever folder
// it now refers to, and each line lands in the folder made last.
TEST_F(EventLog, ALogDirectoryMadeAnewLeaksNoDescriptor) {
  QORN_REQUIRE_FORK();
  constexpr int kRounds = 50;
  auto run = qorn::logtest::run_child([] {
    if (qorn_event_log(3, 2, 9, "%s", "first") != 0) return 1;
    const int kept = qorn::logtest::open_descriptors();
    for (int i = 0; i < kRounds; ++i) {
      ::unlink(event_path(1).c_str());
      if (::rmdir("/var/www/elog") != 0 || ::mkdir("/var/www/elog", 0777) != 0) return 2;
      if (qorn_event_log(3, 2, 9, "round %d", i) != 0) return 3;
      if (last_text(event_path(1)) != "[NORMAL][INFO][SYSTEM]round " + std::to_string(i)) return 4;
    }
    const int now = qorn::logtest::open_descriptors();
    std::printf("descriptors: %d after the first line, %d after %d new folders\n", kept, now, kRounds);
    return now == kept ? 0 : 5;
  });
  EXPECT_EQ(0, run.status) << run.out;
}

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

// find_LastEventLog names the file written last (index, number index + 1)
// from the files present, and a process's first event goes there (number 0
// while all eight exist).
TEST_F(EventLog, FirstEventOfAProcessGoesToTheFileFindLastEventLogNames) {
  QORN_REQUIRE_FORK();
  const struct {
    std::set<int> existing;
    int want;
    std::string message;
    int target;  // the file the first event goes to
  } cases[] = {
      {{}, 0, "[find_LastEventLog]:384 index_to_save=0, 1\n", 1},
      {{1, 2, 3}, 2, "[find_LastEventLog]:379 index_to_save=2, 4\n", 3},
      {{2, 3, 4, 5, 6, 7, 8}, 7, "[find_LastEventLog]:379 index_to_save=7, 1\n", 8},
      {{2}, 7, "[find_LastEventLog]:379 index_to_save=7, 1\n", 8},
      {{1, 3},
       0,
       "[find_LastEventLog]:379 index_to_save=0, 2\n",
       1},  // files after the gap are not looked at
      {{1, 2, 3, 4, 5, 6, 7}, 6, "[find_LastEventLog]:389 index_to_save=6, 7\n", 7},
      {{1, 2, 3, 4, 5, 6, 7, 8}, -1, "", 0},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8}, -1, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target << ", " << c.message);
    make_ring(c.existing);
    int got = 0;
    EXPECT_EQ(c.message, qorn::logtest::capture_stderr([&] { got = find_LastEventLog(); }));
    EXPECT_EQ(c.want, got);

    auto run = qorn::logtest::run_child([] { return add_evenetlog("first") == 0 ? 0 : 1; });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(c.message, run.err);
    EXPECT_EQ("first", last_text(event_path(c.target)));
    for (int n = 0; n <= 8; ++n) {
      if (n != c.target) {
        EXPECT_EQ(c.existing.count(n) ? 0 : -1, file_size(event_path(n))) << n;
      }
    }
  }
}

// find_LastEventLog as a peer of another build writes it, from the files'
// names alone: the file before the first gap among 1 to 8 (its index),
// -1 when none is missing.
int literal_find_last_event_log() {
  int m = 0;
  while (m < 8 && ::access(event_path(m + 1).c_str(), F_OK) == 0) ++m;
  if (m == 8) return -1;
  if (m == 7) return 6;
  if (m == 0 && ::access(event_path(2).c_str(), F_OK) != 0) return 0;
  return (m + 7) % 8;
}

// What a writer does with the ring as it finds it. The writer's current file
// is set by a first event ("first", with the ring as before); then the ring
// is laid out as the row says and the writer writes "next". The size is
// taken before the line: 4,194,303 bytes is not full, 4 MiB is.
TEST_F(EventLog, RingStatesDecideTheFileTheMessageAndTheDeletion) {
  QORN_REQUIRE_FORK();
  using Files = std::vector<std::pair<int, off_t>>;  // number, size
  auto all_full = [](std::set<int> except_small) {
    Files files;
    for (int n = 1; n <= 8; ++n) files.push_back({n, except_small.count(n) ? 10 : kFull});
    return files;
  };
  constexpr char kRotatedTo[] = "[add_evenetlog]:431 filename=/var/www/elog/qornEvent";
  const struct {
    const char* what;
    std::set<int> before;  // present for the first event; none: no first event
    Files files;           // the ring met by "next"
    int target;            // the file that receives "next"
    int deleted;           // -1: none
    std::string message;   // printed by "next"
  } cases[] = {
      {"a gap after the current file",
       {1, 2, 3, 4, 5, 7, 8},
       {{1, kFull}, {2, kFull}, {3, kFull}, {4, kFull}, {5, kFull}, {7, kFull}, {8, kFull}},
       6,
       7,
       std::string(kRotatedTo) + "6.log\n"},
      {"a saved debug log filling the gap",
       {1, 2, 3, 4, 5, 7, 8},
       {{1, kFull}, {2, kFull}, {3, kFull}, {4, kFull}, {5, kFull}, {6, kFull}, {8, kFull}},
       7,
       8,
       std::string(kRotatedTo) + "7.log\n"},
      {"a lagging writer two rotations behind", {}, {{1, kFull}, {2, kFull}, {3, 10}}, 3, -1, ""},
      {"no gap, every file full",
       {1, 2, 3, 4, 5, 7, 8},
       all_full({}),
       6,
       7,
       std::string(kRotatedTo) + "6.log\n"},
      {"no gap, the current file not yet full", {1, 2, 3, 4, 5, 7, 8}, all_full({5}), 5, -1, ""},
      // A save filled the gap while this writer lagged: the others write on
      // in a file further on, which a rotation from here would delete. The
      // gap comes back after the file with room, as its rotation left it.
      {"no gap, a writer one rotation behind", {1, 2, 3, 4, 5, 7, 8}, all_full({6}), 6, 7, ""},
      {"no gap, a writer two rotations behind", {1, 2, 3, 4, 5, 7, 8}, all_full({7}), 7, 8, ""},
      {"no gap, the file with room at 8", {1, 2, 3, 4, 5, 7, 8}, all_full({8}), 8, 1, ""},
      {"all eight present at the first event", {}, all_full({1, 2, 3, 4, 5, 6, 7, 8}), 0, -1, ""},
      {"all eight present and number 0 full",
       {},
       [&] {
         Files f = all_full({1, 2, 3, 4, 5, 6, 7, 8});
         f.push_back({0, kFull});
         return f;
       }(),
       1,
       2,
       std::string(kRotatedTo) + "1.log\n"},
      {"one byte short of full", {}, {{1, kFull - 1}, {3, 10}}, 1, -1, ""},
      {"full at 4 MiB", {}, {{1, kFull}, {3, 10}}, 2, 3, std::string(kRotatedTo) + "2.log\n"},
      {"from number 8 round to 1",
       {2, 3, 4, 5, 6, 7, 8},
       {{2, 10}, {3, 10}, {4, 10}, {5, 10}, {6, 10}, {7, 10}, {8, kFull}},
       1,
       2,
       std::string(kRotatedTo) + "1.log\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool first_event = !c.before.empty() || c.files.size() < 8;
    auto lay_out = [](const Files& files) {
      for (int n = 0; n <= 8; ++n) ::unlink(event_path(n).c_str());
      for (auto [n, size] : files) {
        if (!make_file(event_path(n), size)) return false;
      }
      return true;
    };
    auto run = qorn::logtest::run_child([&] {
      if (first_event) {
        for (int n = 0; n <= 8; ++n) ::unlink(event_path(n).c_str());
        for (int n : c.before) {
          if (!make_file(event_path(n), 0)) return 10;
        }
        if (add_evenetlog("first") != 0) return 11;
      }
      if (!lay_out(c.files)) return 12;
      std::fflush(stderr);
      (void)!::write(2, "|", 1);  // what follows is the second event's
      return add_evenetlog("next") == 0 ? 0 : 1;
    });
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ(c.message, run.err.substr(run.err.find('|') + 1));
    EXPECT_EQ("next", last_text(event_path(c.target)));
    off_t target_before = 0;
    for (auto [n, size] : c.files) {
      if (n == c.target) {
        target_before = size;
      } else if (n == c.deleted) {
        EXPECT_FALSE(file_exists(event_path(n)));
      } else {
        EXPECT_EQ(size, file_size(event_path(n))) << "file " << n << " is left as it was";
      }
    }
    EXPECT_EQ(target_before + off_t{22 + 5}, file_size(event_path(c.target))) << "the line is appended";

    // Where one gap is left, every reader that starts now finds the file
    // the line went to: a peer built the plain way, this library's lookup
    // in a fresh process (whose first event goes there), and qornctl's.
    std::set<int> missing;
    for (int n = 1; n <= 8; ++n) {
      if (!file_exists(event_path(n))) missing.insert(n);
    }
    if (c.target == 0 || missing.size() != 1) continue;
    EXPECT_EQ(c.target - 1, literal_find_last_event_log());
    qorn::logging::ring::RingFiles state;
    for (int n = 0; n <= 8; ++n) state.exists[n] = file_exists(event_path(n));
    EXPECT_EQ(c.target, qorn::logging::ring::current_file(state));
    if (file_size(event_path(c.target)) >= kFull) continue;  // a fresh writer rotates on from it
    auto fresh = qorn::logtest::run_child([] {
      std::freopen("/dev/null", "w", stderr);
      return add_evenetlog("fresh") == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, fresh.status);
    EXPECT_EQ("fresh", last_text(event_path(c.target)));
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
    const int others = qorn::test::run_child([&] {
                         std::freopen("/dev/null", "w", stderr);
                         int rc = 0;
                         for (int n = 1; n <= 2; ++n) {
                           if (!extend_to_full(event_path(n))) return 10;
                           rc |= add_evenetlog(("other " + std::to_string(n)).c_str());  // moves on to n + 1
                         }
                         rc |= add_evenetlog("other 3");
                         if (c.current_full && !extend_to_full(event_path(3))) return 11;
                         return rc;
                       }).status;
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
// file must not stay that way once the ring leaves it; at a process's first
// event, number 8, which nobody may append to again and no save writes, is
// ended too. A short file in a save's slot may be a copy still under way by
// a peer that copies in place: it is left as it is.
TEST_F(EventLog, TornLastLinesAreEndedWhereNoSaveCanBeWriting) {
  QORN_REQUIRE_FORK();
  const struct {
    const char* what;
    std::vector<std::pair<int, off_t>> files;  // number, size (a full one ends torn)
    int torn;                                  // the file that ends torn
    bool ended;
  } cases[] = {
      {"rotation away from a full file", {{1, kFull}}, 1, true},
      {"number 8 behind the current file", {{1, 0}, {2, 0}, {3, 0}, {8, 0}}, 8, true},
      {"the current file of a fresh process", {{1, 0}, {2, 0}}, 2, true},
      {"a save's slot behind the current file", {{1, 0}, {2, 0}, {3, 0}, {5, 0}}, 5, false},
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
    const std::string before = qorn::test::read_file(event_path(c.torn));
    auto run = qorn::logtest::run_child([] { return add_evenetlog("next"); });
    EXPECT_EQ(0, run.status);
    const std::string text = qorn::test::read_file(event_path(c.torn));
    if (!c.ended) {
      EXPECT_EQ(before, text);
      continue;
    }
    // The cut line keeps what it had; nothing is glued to it.
    ASSERT_GT(text.size(), before.size());
    EXPECT_EQ(before + "\n", text.substr(0, before.size() + 1));
    EXPECT_EQ('\n', text.back());
  }
}

// The time of a line is taken once the writer holds the lock: a writer that
// waited behind a long hold must not put an older time behind the lines
// written meanwhile. A peer holds the event-log lock for two seconds.
TEST_F(EventLog, ALineThatWaitedForTheLockCarriesATimeAfterTheRelease) {
  QORN_REQUIRE_FORK();
  ASSERT_GE(evtlog_sem_id, 0);
  struct sembuf take {
    0, -1, SEM_UNDO
  };
  struct sembuf give {
    0, +1, SEM_UNDO
  };
  ASSERT_EQ(0, ::semop(evtlog_sem_id, &take, 1));
  const pid_t writer = ::fork();
  if (writer == 0) {
    std::freopen("/dev/null", "w", stderr);
    ::_exit(add_evenetlog("waited") == 0 ? 0 : 1);
  }
  // Seen waiting: the kernel counts it among the lock's waiters.
  bool waiting = false;
  for (int i = 0; i < 10000 && !waiting; ++i) {
    waiting = ::semctl(evtlog_sem_id, 0, GETNCNT) == 1;
    if (!waiting) ::usleep(1000);
  }
  if (waiting) ::sleep(2);  // the long hold itself
  const std::time_t released = std::time(nullptr);
  ASSERT_EQ(0, ::semop(evtlog_sem_id, &give, 1));
  const int status = qorn::test::wait_bounded(writer, std::chrono::seconds(10));
  ASSERT_TRUE(waiting) << "the writer never waited for the lock";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  char want[32];
  struct tm local {};
  ::localtime_r(&released, &local);
  std::strftime(want, sizeof want, "[%Y-%m-%d %H:%M:%S] ", &local);
  const auto lines = qorn::logtest::lines_of(event_path(1));
  ASSERT_EQ(1u, lines.size());
  // Fixed-width, zero-padded stamps: text order is time order.
  EXPECT_GE(lines[0].substr(0, 22), std::string(want)) << lines[0];
}

}  // namespace

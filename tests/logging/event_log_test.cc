// Event log ring: composed text, choice of the current file, rotation at
// 4 MiB and the slot for saved debug logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "logging.h"
#include "shm_store.h"
#include "test_support.h"

namespace {

using qorn::logtest::event_path;
using qorn::logtest::file_size;
using qorn::logtest::kFull;
using qorn::logtest::last_text;
using qorn::logtest::make_file;
using qorn::test::file_exists;

class EventLog : public testing::Test {
 protected:
  void SetUp() override {
    // Start-up prints its own line; keep it out of the captured output.
    qorn::logtest::capture_stderr([] { qorn_shm_init(); });
    ASSERT_EQ(0, qorn_inq_print(nullptr));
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
  qorn::logtest::capture_stderr([] { qorn_event_log(1, 1, 1, "%s", "first"); });
  for (const auto& c : cases) {
    EXPECT_EQ(0, qorn_event_log(c.severity, c.kind, c.category, "%s", c.msg));
    EXPECT_EQ(c.want, last_text(event_path(1))) << c.severity << "/" << c.kind << "/" << c.category;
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
  qorn::logtest::capture_stderr([] { EXPECT_EQ(0, qorn_event_log(4, 2, 9, "%s", "after rmdir")); });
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
  std::vector<std::pair<std::time_t, std::time_t>> windows;
  qorn::logtest::capture_stderr([&] {
    for (int i = 0; i < 2; ++i) {
      std::time_t before = std::time(nullptr);
      if (i == 1) {
        // Into the next second (bounded: at most a little over one second).
        while (std::time(nullptr) == windows[0].second) ::usleep(10'000);
        before = std::time(nullptr);
      }
      qorn_event_log(3, 2, 9, "line %d", i);
      windows.emplace_back(before, std::time(nullptr));
    }
  });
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

}  // namespace

// Many processes writing the shared logs at once: every line kept by the
// retention is there exactly once, whole, in each writer's order, and the
// files keep their rotation invariants.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "log_test_util.h"
#include "logging.h"
#include "shm_store.h"
#include "test_support.h"

namespace {

using qorn::logtest::event_path;
using qorn::logtest::file_size;
using qorn::logtest::kFull;
using qorn::test::file_exists;

constexpr int kWriters = 4;
constexpr int kLinesPerWriter = 50000;
constexpr char kPad[] = "................................";
constexpr off_t kMaxLine = 200;

// Checks lines "<prefix>w<k> <seq> <pad>" file by file, in the order the
// files were written.
class Tally {
 public:
  explicit Tally(std::string prefix) : prefix_(std::move(prefix)), seen_(kWriters), last_(kWriters, -1) {
    for (auto& s : seen_) s.assign(kLinesPerWriter, 0);
  }

  void scan(const std::string& path) {
    for (const auto& line : qorn::logtest::lines_of(path)) take(line);
  }

  // Lines that do not parse, arrive out of a writer's order or repeat.
  int bad() const { return bad_; }
  int missing() const {
    int n = 0;
    for (const auto& s : seen_)
      for (int c : s) n += c == 0;
    return n;
  }

 private:
  void take(std::string_view line) {
    std::string_view text;
    int writer = -1, seq = -1, used = 0;
    std::string expect;
    if (!qorn::logtest::split_stamp(line, &text) || text.substr(0, prefix_.size()) != prefix_ ||
        std::sscanf(std::string(text.substr(prefix_.size())).c_str(), "w%d %d %n", &writer, &seq, &used) !=
            2 ||
        writer < 0 || writer >= kWriters || seq < 0 || seq >= kLinesPerWriter ||
        text.substr(prefix_.size() + static_cast<std::size_t>(used)) != kPad || seq <= last_[writer] ||
        seen_[writer][seq]++ != 0) {
      if (bad_++ < 5) ADD_FAILURE() << "bad line: " << line.substr(0, 120);
      return;
    }
    last_[writer] = seq;
  }

  std::string prefix_;
  std::vector<std::vector<int>> seen_;
  std::vector<int> last_;
  int bad_ = 0;
};

// Starts kWriters processes that run write(writer, seq) for every line,
// all at once, and waits for them.
double run_writers(const std::function<int(int, int)>& write) {
  int go[2];
  EXPECT_EQ(0, ::pipe(go));
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // released when the parent closes its end
      std::freopen("/dev/null", "w", stderr);
      qorn_shm_init();  // each process attaches the store for itself
      int failures = 0;
      for (int seq = 0; seq < kLinesPerWriter; ++seq) failures += write(w, seq) != 0;
      ::_exit(failures == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  auto start = std::chrono::steady_clock::now();
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = qorn::test::wait_bounded(pid, std::chrono::seconds(120));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(LogStress, EventRingKeepsEveryLineOnceAndWhole) {
  QORN_REQUIRE_FORK();
  qorn::logtest::capture_stderr([] { qorn_shm_init(); });
  double secs =
      run_writers([](int w, int seq) { return qorn_event_log(2, 2, 1, "w%d %06d %s", w, seq, kPad); });
  std::printf("event ring: %d x %d lines in %.2f s\n", kWriters, kLinesPerWriter, secs);

  // No wrap at this volume: files 1..k exist, the rest do not.
  int k = 0;
  while (k < 8 && file_exists(event_path(k + 1))) ++k;
  ASSERT_GE(k, 2) << "the ring did not rotate";
  ASSERT_LT(k, 8);
  for (int n = k + 1; n <= 8; ++n) EXPECT_FALSE(file_exists(event_path(n))) << n;
  EXPECT_FALSE(file_exists(event_path(0)));

  Tally tally("[MINOR][INFO][STREAM]");
  for (int n = 1; n <= k; ++n) {
    if (n < k) {
      // A full file was rotated away from before the line that would pass
      // it by more than one line.
      EXPECT_GE(file_size(event_path(n)), kFull) << n;
      EXPECT_LT(file_size(event_path(n)), kFull + kMaxLine) << n;
    }
    tally.scan(event_path(n));
  }
  EXPECT_EQ(0, tally.bad());
  EXPECT_EQ(0, tally.missing());
}

TEST(LogStress, DebugPairKeepsEveryLineOnceAndWhole) {
  QORN_REQUIRE_FORK();
  qorn::logtest::capture_stderr([] { qorn_shm_init(); });
  ASSERT_EQ(0, qorn_inq_print(nullptr));
  qorn_shm_set_debug_log_mode(7);
  qorn_shm_set_debug_log_index(0);
  double secs = run_writers([](int w, int seq) {
    return qorn_debug_print(QORN_DBG_TO_LOG, "stress", "w%d %06d %s", w, seq, kPad);
  });
  std::printf("debug pair: %d x %d lines in %.2f s\n", kWriters, kLinesPerWriter, secs);

  // Saved generations take the slots 0, 1, ... in turn.
  int saves = 0;
  while (saves < 8 && file_exists(event_path(saves))) ++saves;
  ASSERT_GE(saves, 2) << "the pair did not switch twice";
  ASSERT_LT(saves, 7);
  int index = qorn_shm_get_debug_log_index();
  ASSERT_TRUE(index == 0 || index == 1);
  const std::string current = index == 0 ? "/var/www/qorn1.log" : "/var/www/qorn2.log";
  const std::string other = index == 0 ? "/var/www/qorn2.log" : "/var/www/qorn1.log";
  // The file switched away from is the newest saved generation.
  EXPECT_EQ(qorn::test::read_file(other), qorn::test::read_file(event_path(saves - 1)));

  Tally tally("[stress] ");
  for (int n = 0; n < saves; ++n) {
    EXPECT_GE(file_size(event_path(n)), kFull) << n;
    EXPECT_LT(file_size(event_path(n)), kFull + kMaxLine) << n;
    tally.scan(event_path(n));
  }
  tally.scan(current);
  EXPECT_EQ(0, tally.bad());
  EXPECT_EQ(0, tally.missing());
}

}  // namespace

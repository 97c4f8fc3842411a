// Many processes writing the shared logs at once: every line kept by the
// retention is there exactly once, whole, in each writer's order, and the
// files keep their rotation invariants.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "log_test_util.h"
#include "test_support.h"

namespace {

using qorn::logtest::event_path;
using qorn::logtest::file_size;
using qorn::logtest::kFull;
using qorn::test::file_exists;

constexpr int kWriters = 4;
constexpr int kFullLinesPerWriter = 50000;

// Lines per writer: QORN_STRESS_DIVISOR (an integer of 1 or more) divides
// the full volume where the machine is slow, e.g. under emulation; the
// writers and the checks stay the same.
int lines_per_writer() {
  static const int lines = [] {
    long divisor = 1;
    if (const char* text = std::getenv("QORN_STRESS_DIVISOR")) {
      char* end = nullptr;
      const long value = std::strtol(text, &end, 10);
      if (end != text && *end == '\0' && value >= 1) divisor = value;
    }
    return static_cast<int>(kFullLinesPerWriter / divisor > 0 ? kFullLinesPerWriter / divisor : 1);
  }();
  return lines;
}
constexpr char kPad[] = "................................";
constexpr off_t kMaxLine = 200;

// Checks lines "<prefix>w<k> <seq> <pad>" file by file, in the order the
// files were written.
class Tally {
 public:
  explicit Tally(std::string prefix) : prefix_(std::move(prefix)), seen_(kWriters), last_(kWriters, -1) {
    for (auto& s : seen_) s.assign(static_cast<std::size_t>(lines_per_writer()), 0);
  }

  void scan(const std::string& path) {
    for (const auto& line : qorn::logtest::lines_of(path)) take(line);
  }

  // Lines that do not parse, arrive out of a writer's order or repeat.
  int bad() const { return bad_; }
  // Lines of NUL bytes: the fill a test put in to bring a rotation closer.
  int fills() const { return fills_; }
  int missing() const {
    int n = 0;
    for (const auto& s : seen_)
      for (int c : s) n += c == 0;
    return n;
  }

 private:
  void take(std::string_view line) {
    if (!line.empty() && line.find_first_not_of('\0') == std::string_view::npos) {
      ++fills_;
      return;
    }
    std::string_view text;
    int writer = -1, seq = -1, used = 0;
    std::string expect;
    if (!qorn::logtest::split_stamp(line, &text) || text.substr(0, prefix_.size()) != prefix_ ||
        std::sscanf(std::string(text.substr(prefix_.size())).c_str(), "w%d %d %n", &writer, &seq, &used) !=
            2 ||
        writer < 0 || writer >= kWriters || seq < 0 || seq >= lines_per_writer() ||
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
  int fills_ = 0;
};

// With a reduced volume, the first file is filled up front (one line of NUL
// bytes) so that the writers still take it past the full size half way
// through. Returns whether it filled.
bool fill_for_rotation(const std::string& path, off_t line_size) {
  const off_t volume = off_t{kWriters} * lines_per_writer() * line_size;
  if (volume >= 2 * kFull) return false;
  EXPECT_TRUE(qorn::logtest::make_file(path, kFull - volume / 2));
  return true;
}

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
      for (int seq = 0; seq < lines_per_writer(); ++seq) failures += write(w, seq) != 0;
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

// Each test starts with the store set up and no log files, whatever ran
// before it in this process: saved logs or ring files left behind would be
// read as lines of its own writers.
void start_clean() {
  qorn::logtest::capture_stderr([] { qorn_shm_init(); });
  for (const char* p : {"/var/www/qorn1.log", "/var/www/qorn2.log", "/var/www/Parlowire.log"}) ::unlink(p);
  for (int n = 0; n <= 8; ++n) ::unlink(event_path(n).c_str());
}

TEST(LogStress, EventRingKeepsEveryLineOnceAndWhole) {
  QORN_REQUIRE_FORK();
  start_clean();
  ASSERT_EQ(0, qorn_inq_print(nullptr));
  // "[time] " 22, tags 21, "w0 000000 " 10, pad 32, newline 1
  const bool filled = fill_for_rotation(event_path(1), 86);
  double secs =
      run_writers([](int w, int seq) { return qorn_event_log(2, 2, 1, "w%d %06d %s", w, seq, kPad); });
  std::printf("event ring: %d x %d lines in %.2f s\n", kWriters, lines_per_writer(), secs);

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
  EXPECT_EQ(filled ? 1 : 0, tally.fills());
}

TEST(LogStress, DebugPairKeepsEveryLineOnceAndWhole) {
  QORN_REQUIRE_FORK();
  start_clean();
  ASSERT_EQ(0, qorn_inq_print(nullptr));
  qorn_shm_set_debug_log_mode(7);
  qorn_shm_set_debug_log_index(0);
  // "[time] " 22, "[stress] " 9, "w0 000000 " 10, pad 32, newline 1
  constexpr off_t kLine = 74;
  const bool filled = fill_for_rotation("/var/www/qorn1.log", kLine);
  double secs = run_writers([](int w, int seq) {
    return qorn_debug_print(QORN_DBG_TO_LOG, "stress", "w%d %06d %s", w, seq, kPad);
  });
  std::printf("debug pair: %d x %d lines in %.2f s\n", kWriters, lines_per_writer(), secs);

  // Saved generations take the slots 0, 1, ... in turn. A second switch
  // needs a whole file of lines after the first, which a reduced volume
  // (the filled case) does not reach.
  const int want_saves = filled ? 1 : 2;
  int saves = 0;
  while (saves < 8 && file_exists(event_path(saves))) ++saves;
  ASSERT_GE(saves, want_saves) << "the pair did not switch often enough";
  ASSERT_LT(saves, 7);
  int index = qorn_shm_get_debug_log_index();
  ASSERT_TRUE(index == 0 || index == 1);
  const std::string current = index == 0 ? "/var/www/qorn1.log" : "/var/www/qorn2.log";
  const std::string other = index == 0 ? "/var/www/qorn2.log" : "/var/www/qorn1.log";
  // The file switched away from is the newest saved generation.
  EXPECT_TRUE(
      qorn::logtest::same_bytes(qorn::test::read_file(other), qorn::test::read_file(event_path(saves - 1))));

  Tally tally("[stress] ");
  for (int n = 0; n < saves; ++n) {
    EXPECT_GE(file_size(event_path(n)), kFull) << n;
    EXPECT_LT(file_size(event_path(n)), kFull + kMaxLine) << n;
    tally.scan(event_path(n));
  }
  tally.scan(current);
  EXPECT_EQ(0, tally.bad());
  EXPECT_EQ(0, tally.missing());
  EXPECT_EQ(filled ? 1 : 0, tally.fills());
}

// Makes the file at fd full with one line of NUL bytes (a sparse hole and a
// newline), so that the next writer moves on without 4 MiB of lines.
bool fill_up(int fd, off_t size = kFull) {
  return ::ftruncate(fd, size - 1) == 0 && ::pwrite(fd, "\n", 1, size - 1) == 1;
}

// Full debug logs are saved into the ring while event writers in other
// processes append to it, over more than one turn of the ring. A helper
// fills the current files up under their locks, so that rotations and
// saves come often without gigabytes of lines; before it fills a ring file
// it keeps the file's text, since the ring deletes old files. Every event
// line must turn up exactly once and whole; a save that copied in place
// beside the event writers would overwrite some and cut others.
TEST(LogStress, DebugSavesAndEventWritersShareTheRing) {
  QORN_REQUIRE_FORK();
  start_clean();
  ASSERT_EQ(0, qorn_inq_print(nullptr));
  ASSERT_GE(evtlog_sem_id, 0);
  ASSERT_GE(dbglog_sem_id, 0);
  qorn_shm_set_debug_log_mode(7);
  qorn_shm_set_debug_log_index(0);

  constexpr int kEventWriters = 3;
  // Lines written so far by each writer (the debug writer last), and the
  // stop sign, shared with the children.
  struct Shared {
    std::atomic<int> written[kEventWriters + 1];
    std::atomic<bool> stop;
  };
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mem);
  auto* shared = new (mem) Shared{};

  std::vector<pid_t> pids;
  for (int w = 0; w <= kEventWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stderr);
      int failures = 0;
      for (int seq = 0; !shared->stop.load(); ++seq) {
        failures +=
            (w < kEventWriters ? qorn_event_log(3, 2, 9, "w%d %06d %s", w, seq, kPad)
                               : qorn_debug_print(QORN_DBG_TO_LOG, "save", "d %06d %s", seq, kPad)) != 0;
        shared->written[w].store(seq + 1);
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }

  // Text of every ring file, by inode, kept before the ring deletes it: a
  // file is read when first seen and again whenever it grew, and a file
  // with room is filled right after it is read.
  std::map<ino_t, std::string> kept;
  int event_fills = 0;
  auto keep_ring = [&](bool fill) {
    for (int n = 0; n <= 8; ++n) {
      qorn::UniqueFd fd(::open(event_path(n).c_str(), O_RDWR | O_CLOEXEC));
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0) continue;
      auto it = kept.find(st.st_ino);
      if (it != kept.end() && static_cast<off_t>(it->second.size()) == st.st_size) continue;
      kept[st.st_ino] = qorn::test::read_file(event_path(n));
      if (fill && n >= 1 && st.st_size < kFull) {
        ASSERT_TRUE(fill_up(fd.get()));
        kept[st.st_ino].resize(kFull - 1, '\0');
        kept[st.st_ino] += '\n';
        ++event_fills;
      }
    }
  };
  int pair_fills = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Ten event files: more than one turn of the ring's eight.
  while ((event_fills < 10 || pair_fills < 4) && std::chrono::steady_clock::now() < deadline) {
    // The debug log first: its save then runs while the event writers
    // move into the ring's next file, the save's own target.
    ASSERT_EQ(0, qorn_dbglog_lock());
    {
      const std::string pair =
          qorn_shm_get_debug_log_index() == 1 ? "/var/www/qorn2.log" : "/var/www/qorn1.log";
      qorn::UniqueFd fd(::open(pair.c_str(), O_RDWR | O_CLOEXEC));
      // Larger than full: a save that takes a while to copy, so that the
      // ring moves on while it runs.
      if (fd && file_size(pair) < kFull) {
        ASSERT_TRUE(fill_up(fd.get(), 4 * kFull));
        ++pair_fills;
      }
    }
    ASSERT_EQ(0, qorn_dbglog_unlock());
    ASSERT_EQ(0, qorn_evtlog_lock());
    keep_ring(true);
    ASSERT_EQ(0, qorn_evtlog_unlock());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  shared->stop.store(true);
  for (pid_t pid : pids) {
    const int status = qorn::test::wait_bounded(pid, std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  std::printf("shared ring: %d event files and %d debug logs filled; lines:", event_fills, pair_fills);
  for (int w = 0; w <= kEventWriters; ++w) std::printf(" %d", shared->written[w].load());
  std::printf("\n");
  ASSERT_GE(event_fills, 10) << "the ring did not turn once";
  ASSERT_GE(pair_fills, 4);

  // What the ring holds now.
  keep_ring(false);
  EXPECT_EQ(std::vector<std::string>{}, qorn::logtest::names_with_prefix("/var/www/elog", ".qornEvent-save"));

  std::vector<std::vector<int>> seen(kEventWriters);
  for (int w = 0; w < kEventWriters; ++w)
    seen[w].assign(static_cast<std::size_t>(shared->written[w].load()), 0);
  int bad = 0;
  int saved_debug_lines = 0;
  for (const auto& [ino, text] : kept) {
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a ring file ends in a torn line";
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.find_first_not_of('\0') == std::string::npos) continue;  // a fill
      std::string_view body;
      int w = -1, seq = -1, used = 0;
      const bool stamped = qorn::logtest::split_stamp(line, &body);
      const std::string rest(body);
      if (stamped && std::sscanf(rest.c_str(), "[NORMAL][INFO][SYSTEM]w%d %d %n", &w, &seq, &used) == 2 &&
          w >= 0 && w < kEventWriters && seq >= 0 && seq < static_cast<int>(seen[w].size()) &&
          body.substr(static_cast<std::size_t>(used)) == kPad) {
        ++seen[w][static_cast<std::size_t>(seq)];
      } else if (stamped && std::sscanf(rest.c_str(), "[save] d %d %n", &seq, &used) == 1 &&
                 body.substr(static_cast<std::size_t>(used)) == kPad) {
        ++saved_debug_lines;
      } else if (bad++ < 5) {
        ADD_FAILURE() << "bad line: " << line.substr(0, 120);
      }
    }
  }
  EXPECT_EQ(0, bad);
  EXPECT_GT(saved_debug_lines, 0) << "no debug log was saved into the ring";
  for (int w = 0; w < kEventWriters; ++w) {
    int missing = 0, repeated = 0;
    for (int c : seen[w]) {
      missing += c == 0;
      repeated += c > 1;
    }
    std::string gaps;
    for (std::size_t q = 0; q < seen[w].size() && gaps.size() < 200; ++q)
      if (seen[w][q] == 0 && (q == 0 || seen[w][q - 1] != 0)) {
        // Two appends: GCC 12 at -O3 takes " " + std::string for an
        // overlapping copy (a false -Wrestrict).
        gaps += ' ';
        gaps += std::to_string(q);
      }
    EXPECT_EQ(0, missing) << "writer " << w << " of " << seen[w].size() << ", gaps from" << gaps;
    EXPECT_EQ(0, repeated) << "writer " << w;
  }
  ::munmap(mem, sizeof(Shared));
}

}  // namespace

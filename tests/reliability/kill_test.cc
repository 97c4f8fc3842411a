// Processes hammering the store accessors and the log writers are killed
// with SIGKILL at random points, round after round. Whatever a killed
// process held must come back: nobody left behind hangs, the records stay
// readable, both log semaphores return to 1 and no log line is torn.
#include <dirent.h>
#include <gtest/gtest.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace qorn::test {
namespace {

constexpr unsigned kSeed = 20261215;
constexpr int kRounds = 100;
constexpr auto kBound = std::chrono::seconds(5);

// Texts the hammerers write: only these letters ever reach the field.
constexpr char kModelLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

[[noreturn]] void hammer_store(unsigned seed) {
  std::minstd_rand rng(seed);
  char text[40];
  char out[33];
  for (;;) {
    const int n = static_cast<int>(rng() % 32) + 1;
    for (int i = 0; i < n; ++i) text[i] = kModelLetters[rng() % 26];
    text[n] = '\0';
    qorn_shm_set_model_name(text);
    qorn_shm_get_model_name(out);
    qorn_shm_set_opt_1296(static_cast<int>(rng() % 100));  // status lock
    (void)qorn_shm_get_opt_1296();
    qorn_shm_set_update_request();
  }
}

[[noreturn]] void hammer_event_log(int id) {
  char text[96];
  for (unsigned seq = 0;; ++seq) {
    std::snprintf(text, sizeof text, "kill-test e%d %u ................................", id, seq);
    add_evenetlog(text);
  }
}

[[noreturn]] void hammer_debug_log(int id) {
  char text[96];
  for (unsigned seq = 0;; ++seq) {
    std::snprintf(text, sizeof text, "kill-test d%d %u ................................", id, seq);
    qorn_debug_log_write(text);
  }
}

pid_t start(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

int sem_value(int id) { return ::semctl(id, 0, GETVAL); }

// Every line: "[YYYY-mm-dd HH:MM:SS] kill-test <e|d><n> <seq> <pad>\n".
// Gives the writer's kind ('e' or 'd'), or 0 for a torn or foreign line.
char whole_line(const std::string& line) {
  int y, mo, d, h, mi, s, used = 0;
  char kind = 0;
  int id;
  unsigned seq;
  if (std::sscanf(line.c_str(), "[%4d-%2d-%2d %2d:%2d:%2d] kill-test %c%d %u %n", &y, &mo, &d, &h, &mi, &s,
                  &kind, &id, &seq, &used) != 9) {
    return 0;
  }
  return line.substr(static_cast<std::size_t>(used)) == "................................" ? kind : 0;
}

// Log files under /var/www and /var/www/elog.
std::vector<std::string> log_files() {
  std::vector<std::string> out;
  for (const std::string dir : {"/var/www", "/var/www/elog"}) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".log") out.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  return out;
}

// The bytes of path from offset to its end; empty when there are none.
std::string read_from(const std::string& path, std::size_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of every log file read so far, as the rounds go: appended bytes
// are read once; a file that was replaced (rotated, saved) or cut is read
// anew. Cut lines are kept by their text, so that one copied into a saved
// debug log counts once.
class LogScan {
 public:
  // Reads what is new; false on a line that is cut and glued to another.
  bool update(std::string* bad) {
    for (const auto& path : log_files()) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      Seen& seen = seen_[path];
      // Only what was added since the last look, behind the bytes that
      // ended it. A file of the debug pair may be cut and grown back past
      // the offset between two looks: the pair switches twice within a
      // round when its writers get the machine long enough (on a loaded
      // machine one writer wrote 14 MB in a round). Other lines stand
      // before the offset then, and the offset may fall inside one: the
      // file is read anew.
      std::string text = read_from(path, seen.offset - seen.tail.size());
      if (seen.ino != st.st_ino || text.compare(0, seen.tail.size(), seen.tail) != 0) {
        seen = Seen{st.st_ino, 0, {}};
        text = read_from(path, 0);
      } else {
        text.erase(0, seen.tail.size());
      }
      // Up to the last newline: a line still open is read once it ends.
      const std::size_t end_of_lines = text.rfind('\n');
      if (end_of_lines == std::string::npos) continue;
      std::size_t at = 0;
      while (at <= end_of_lines) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        const char kind = whole_line(line);
        ++lines_;
        event_lines_ += kind == 'e';
        if (kind == 0) {
          // Only a killed writer's own unfinished line may be cut short, and
          // it must stay apart: nothing of another line glued to it.
          if (line.rfind('[') != 0) {
            *bad = path + ": " + line;
            return false;
          }
          stubs_.insert(line);
        }
        at = end + 1;
      }
      seen.offset += end_of_lines + 1;
      seen.tail = (end_of_lines + 1 >= kTail ? std::string() : seen.tail) + text.substr(0, end_of_lines + 1);
      if (seen.tail.size() > kTail) seen.tail.erase(0, seen.tail.size() - kTail);
    }
    return true;
  }
  std::size_t stubs() const { return stubs_.size(); }
  std::size_t lines() const { return lines_; }
  std::size_t event_lines() const { return event_lines_; }

 private:
  // Enough of the lines before the offset (times, writers, sequence
  // numbers) that a file rewritten since never holds the same bytes there.
  static constexpr std::size_t kTail = 256;
  struct Seen {
    ino_t ino = 0;
    std::size_t offset = 0;
    std::string tail;  // the last bytes read, which end at offset
  };
  std::map<std::string, Seen> seen_;
  std::set<std::string> stubs_;
  std::size_t lines_ = 0, event_lines_ = 0;
};

// A line as the hammers write it, stamped with a fixed time.
std::string hammer_line(char kind, unsigned seq) {
  return "[2026-12-15 10:00:00] kill-test " + std::string(1, kind) + "0 " + std::to_string(seq) +
         " ................................\n";
}

std::string hammer_lines(char kind, unsigned first, unsigned count) {
  std::string out;
  for (unsigned seq = first; seq < first + count; ++seq) out += hammer_line(kind, seq);
  return out;
}

// The scan between two looks at one file of the debug pair: each change a
// writer can make must be read as whole lines, each line once.
TEST(KillRoundsScan, EveryChangeBetweenTwoLooksIsReadAsWholeLines) {
  constexpr char kPath[] = "/var/www/qorn2.log";
  const std::string first = hammer_lines('d', 1, 2);  // ends at 140, inside a longer line below
  enum Change { kAppended, kCutAndGrownBack, kCutShorter, kReplaced };
  const struct {
    const char* name;
    Change change;
    std::string second;  // what is appended, or what the file holds anew
    std::size_t lines;   // lines read in all
  } cases[] = {
      {"appended", kAppended, hammer_lines('d', 3, 2), 4},
      {"cut and grown back past the offset", kCutAndGrownBack, hammer_lines('d', 100000, 3), 5},
      {"cut shorter", kCutShorter, hammer_line('d', 7), 3},
      {"replaced by a new file", kReplaced, hammer_lines('d', 100000, 3), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fresh_device_folders());
    ASSERT_TRUE(write_file(kPath, first));
    LogScan scan;
    std::string bad;
    ASSERT_TRUE(scan.update(&bad)) << bad;
    ASSERT_EQ(2u, scan.lines());
    struct stat before {};
    ASSERT_EQ(0, ::stat(kPath, &before));
    if (c.change == kAppended) {
      std::ofstream(kPath, std::ios::binary | std::ios::app) << c.second;
    } else if (c.change == kReplaced) {
      ASSERT_TRUE(write_file("/var/www/qorn2.log.new", c.second));
      ASSERT_EQ(0, ::rename("/var/www/qorn2.log.new", kPath));
    } else {
      ASSERT_TRUE(write_file(kPath, c.second));  // cut to nothing first, as a writer's switch does
    }
    struct stat after {};
    ASSERT_EQ(0, ::stat(kPath, &after));
    ASSERT_EQ(c.change == kReplaced, before.st_ino != after.st_ino);
    EXPECT_TRUE(scan.update(&bad)) << bad;
    EXPECT_EQ(c.lines, scan.lines());
    EXPECT_EQ(0u, scan.stubs());
  }
  ASSERT_TRUE(fresh_device_folders());
}

// True when the stopped process holds the log semaphore: taken, and the
// last operation on it was the victim's own.
bool holds(int sem_id, pid_t pid) { return sem_value(sem_id) == 0 && ::semctl(sem_id, 0, GETPID) == pid; }

// The accessors, each lock and the log writers answer from a fresh process
// within the bound.
int probe_after_kills() {
  char out[33] = {};
  qorn_shm_get_model_name(out);
  for (std::size_t i = 0; i < std::strlen(out); ++i) {
    if (!std::strchr(kModelLetters, out[i])) return 2;
  }
  qorn_shm_set_opt_1296(7);
  if (qorn_shm_get_opt_1296() != 7) return 3;
  qorn_shm_set_update_request();
  if (add_evenetlog("kill-test e99 0 ................................") != 0) return 4;
  if (qorn_debug_log_write("kill-test d99 0 ................................") != 0) return 5;
  return 0;
}

TEST(KillRounds, HoldersKilledAtRandomLeaveNothingStuck) {
  QORN_REQUIRE_FORK();
  QORN_REQUIRE_ROBUST_LIST();
  ASSERT_EQ(1, qorn_shm_init0());
  ASSERT_GE(dbglog_sem_id, 0);
  ASSERT_GE(evtlog_sem_id, 0);
  ASSERT_EQ(0, qorn_event_log(0, 0, 0, nullptr));  // the event ring's folder
  std::printf("kill rounds: seed %u\n", kSeed);
  std::mt19937 rng(kSeed);

  int killed = 0;
  int writers_killed = 0;
  int held_kills = 0;  // kills that landed while the victim held a log semaphore
  LogScan scan;
  std::string bad;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct Started {
      pid_t pid;
      bool log_writer;
    };
    std::vector<Started> pids = {
        {start([&] { hammer_store(rng()); }), false}, {start([&] { hammer_store(rng() + 1); }), false},
        {start([&] { hammer_event_log(0); }), true},  {start([&] { hammer_event_log(1); }), true},
        {start([&] { hammer_debug_log(0); }), true},  {start([&] { hammer_debug_log(1); }), true},
    };
    for (const Started& p : pids) ASSERT_GT(p.pid, 0);
    std::shuffle(pids.begin(), pids.end(), rng);
    // Kill them one by one at random moments, so that the survivors keep
    // competing for whatever the killed ones held. Each victim is stopped
    // first, so that what it holds at the moment of the kill can be seen.
    for (const Started& p : pids) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
      ::kill(p.pid, SIGSTOP);
      int stopped = 0;
      ASSERT_EQ(p.pid, ::waitpid(p.pid, &stopped, WUNTRACED));
      ASSERT_TRUE(WIFSTOPPED(stopped)) << "status " << stopped;
      held_kills += holds(dbglog_sem_id, p.pid) || holds(evtlog_sem_id, p.pid);
      ::kill(p.pid, SIGKILL);
      const int status = wait_bounded(p.pid, kBound);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      ++killed;
      writers_killed += p.log_writer;
    }
    ASSERT_EQ(1, sem_value(dbglog_sem_id));
    ASSERT_EQ(1, sem_value(evtlog_sem_id));
    // The probe must finish: a lock left held would make it hang.
    const pid_t probe = start([] { ::_exit(probe_after_kills()); });
    const int status = wait_bounded(probe, kBound);
    ASSERT_TRUE(WIFEXITED(status)) << "probe hung or crashed: " << status;
    ASSERT_EQ(0, WEXITSTATUS(status));
    // A line is cut only when a kill lands inside its write and the write
    // crosses a page of the file: measured 0 to 3 in a whole run. Three in one
    // round, or more than a few in all, mean lines are written in pieces.
    const std::size_t stubs_before = scan.stubs();
    ASSERT_TRUE(scan.update(&bad)) << bad;
    ASSERT_LE(scan.stubs() - stubs_before, 2u) << "lines cut short in one round";
  }
  std::printf("kill rounds: %d processes killed, %d of them log writers, %d while holding a log semaphore\n",
              killed, writers_killed, held_kills);
  std::printf("kill rounds: %zu log lines (%zu event lines), %zu cut short by a kill\n", scan.lines(),
              scan.event_lines(), scan.stubs());
  EXPECT_LE(scan.stubs(), 5u);
  // The rounds must also have killed holders, or they proved nothing about
  // giving a held lock back.
  EXPECT_GT(held_kills, 0);
  const auto files = log_files();
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    const std::string text = read_file(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << path << " ends in a torn line";
    std::printf("  %s\n", path.c_str());
  }
  EXPECT_GT(scan.event_lines(), 0u);
  EXPECT_GT(scan.lines() - scan.event_lines(), 0u);
}

}  // namespace
}  // namespace qorn::test

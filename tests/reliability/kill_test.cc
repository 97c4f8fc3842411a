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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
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
  int writers_killed = 0;  // log writers only: each may leave one cut line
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
    // competing for whatever the killed ones held.
    for (const Started& p : pids) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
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
  }
  std::printf("kill rounds: %d processes killed, %d of them log writers\n", killed, writers_killed);

  std::size_t lines = 0;
  std::size_t event_lines = 0;
  int stubs = 0;
  const auto files = log_files();
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    const std::string text = read_file(path);
    ASSERT_TRUE(text.empty() || text.back() == '\n') << path << " ends in a torn line";
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      const char kind = whole_line(line);
      ++lines;
      event_lines += kind == 'e';
      if (kind == 0) {
        // Only a killed writer's own unfinished line may be cut short, and
        // it must stay apart: nothing of another line glued to it.
        ASSERT_EQ(0u, line.rfind('[')) << path << ": " << line;
        ++stubs;
      }
      at = end + 1;
    }
  }
  std::printf("kill rounds: %zu log lines (%zu event lines) in %zu files, %d cut short by a kill\n", lines,
              event_lines, files.size(), stubs);
  EXPECT_LE(stubs, writers_killed);
  for (const auto& path : files) std::printf("  %s\n", path.c_str());
  EXPECT_GT(event_lines, 0u);
  EXPECT_GT(lines - event_lines, 0u);
}

}  // namespace
}  // namespace qorn::test

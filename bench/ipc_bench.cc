// Process figures: the picture reload round trip against the picture
// service stand-in, beside a raw msgsnd/msgrcv ping-pong of the same sizes
// between the same two processes; and the event ring written by four
// processes at once, beside one process alone. Runs inside qorn_sandbox.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Qlib_mq.h"
#include "bench_common.h"
#include "common/process.h"
#include "logging.h"
#include "picture_upload.h"
#include "shm_store.h"
#include "sync_toolkit.h"

namespace {

using qorn::bench::median;
using qorn::bench::paired_ratio;
using qorn::bench::print_row;
using qorn::bench::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr int kPictureQueueKey = 0x55022001;

std::string bin_dir() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// Starts the stand-in and waits until it takes requests.
pid_t start_picture_service() {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return -1;
  const pid_t pid =
      qorn::spawn_child({bin_dir() + "/picture_service"}, {.stdout_path = "/dev/null", .stderr_fd = err[1]});
  ::close(err[1]);
  std::string said;
  char buf[256];
  ssize_t n;
  while (said.find("waiting for requests") == std::string::npos &&
         (n = ::read(err[0], buf, sizeof buf)) > 0) {
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  return pid < 0 || said.find("waiting for requests") == std::string::npos ? -1 : pid;
}

struct RawMessage {
  long type;
  char text[MQ_MSG_MAX];
};

bool raw_round_trip(int queue) {
  RawMessage m{};
  m.type = 16;
  m.text[0] = 0x2E;
  m.text[2] = 0x10;
  if (::msgsnd(queue, &m, MQ_MSG_MAX, 0) != 0) return false;
  return ::msgrcv(queue, &m, MQ_MSG_MAX, 46, 0) == MQ_MSG_MAX;
}

// A picture service that answers at once: blocks in the receive and sends
// the 288-byte answer as soon as a request is there.
pid_t start_immediate_peer(int queue) {
  pid_t pid = ::fork();
  if (pid == 0) {
    RawMessage m{};
    for (;;) {
      if (::msgrcv(queue, &m, MQ_MSG_MAX, 16, 0) < 0) continue;
      m.type = 46;
      ::msgsnd(queue, &m, MQ_MSG_MAX, 0);
    }
  }
  return pid;
}

// Per round trip, ours and the floor's, in alternating batches against the
// same peer process.
void reload_figure(const char* figure, pid_t peer, int batch, int rounds, const char* goal) {
  const int queue = ::msgget(kPictureQueueKey, 0);
  std::vector<double> ours, floor;
  bool ok = true;
  auto batch_ours = [&] {
    auto t = Clock::now();
    for (int i = 0; i < batch; ++i) ok &= request_picture_reload(0) == 1;
    return seconds_since(t) / batch;
  };
  auto batch_floor = [&] {
    auto t = Clock::now();
    for (int i = 0; i < batch; ++i) ok &= raw_round_trip(queue);
    return seconds_since(t) / batch;
  };
  batch_ours();
  batch_floor();  // warm-up
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first, so that drifting load hits both alike.
    if (r % 2) {
      ours.push_back(batch_ours());
      floor.push_back(batch_floor());
    } else {
      floor.push_back(batch_floor());
      ours.push_back(batch_ours());
    }
  }
  ::kill(peer, SIGTERM);
  ::waitpid(peer, nullptr, 0);
  if (!ok) {
    std::fprintf(stderr, "ipc_bench: a round trip failed (%s)\n", figure);
    return;
  }
  print_row(figure, median(ours) * 1e6, median(floor) * 1e6, "us", "lower", goal, paired_ratio(ours, floor));
}

// Raw round trips against the stand-in beside the same against the
// immediate peer, in alternating batches. Both peers live throughout; the
// one not measured is stopped, so that only the other takes the requests.
void stand_in_figure(int batch, int rounds) {
  const int queue = ::msgget(kPictureQueueKey, 0);
  pid_t peer = start_immediate_peer(queue);
  ::kill(peer, SIGSTOP);
  ::waitpid(peer, nullptr, WUNTRACED);
  pid_t service = start_picture_service();
  if (service < 0) {
    std::fprintf(stderr, "ipc_bench: the picture service stand-in did not start\n");
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
    return;
  }
  bool ok = true;
  pid_t running = service;
  auto batch_against = [&](pid_t active, pid_t idle) {
    if (running != active) {
      ::kill(idle, SIGSTOP);
      ::waitpid(idle, nullptr, WUNTRACED);
      ::kill(active, SIGCONT);
      running = active;
    }
    auto t = Clock::now();
    for (int i = 0; i < batch; ++i) ok &= raw_round_trip(queue);
    return seconds_since(t) / batch;
  };
  std::vector<double> ours, floor;
  batch_against(service, peer);
  batch_against(peer, service);  // warm-up
  for (int r = 0; r < rounds; ++r) {
    if (r % 2) {
      ours.push_back(batch_against(service, peer));
      floor.push_back(batch_against(peer, service));
    } else {
      floor.push_back(batch_against(peer, service));
      ours.push_back(batch_against(service, peer));
    }
  }
  ::kill(service, SIGCONT);
  ::kill(service, SIGTERM);
  int status = 0;
  ::waitpid(service, &status, 0);
  ::kill(peer, SIGKILL);
  ::waitpid(peer, nullptr, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ipc_bench: the stand-in did not end cleanly on SIGTERM\n");
    ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "ipc_bench: a round trip against the stand-in failed\n");
    return;
  }
  print_row("picture_service stand-in round trip vs immediate peer", median(ours) * 1e6, median(floor) * 1e6,
            "us", "lower", "1.2", paired_ratio(ours, floor));
}

void reload_round_trip() {
  reload_figure("reload round trip (request_picture_reload)",
                start_immediate_peer(::msgget(kPictureQueueKey, 0)), 1000, 25, "1.15");
  stand_in_figure(500, 25);
}

// Seconds for `writers` processes to write `lines` lines each, started at
// once; raw: the bare system calls instead of qorn_event_log.
double ring_run(int writers, int lines, bool raw) {
  int gate[2];
  if (::pipe(gate) != 0) return 0;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0) {
      }
      const std::string line = "[2026-01-01 00:00:00] [NORMAL][INFO][SYSTEM]writer 0 line 000000\n";
      for (int i = 0; i < lines; ++i) {
        if (raw) {
          qorn::bench::raw_log_line(evtlog_sem_id, "/var/www/elog/floorEvent.log", line);
        } else {
          qorn_event_log(3, 2, 9, "writer %d line %06d", w, i);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  auto t = Clock::now();
  ::close(gate[1]);  // all start
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  return seconds_since(t);
}

// Four writers serialise on the one lock; the raw system calls under the
// same lock show how much of the loss is the lock's own.
void event_ring_scaling() {
  constexpr int kLines = 10000;
  constexpr int kRounds = 5;
  std::vector<double> four, one, raw_four, raw_one;
  ring_run(1, 1000, false);  // warm-up
  for (int r = 0; r < kRounds; ++r) {
    one.push_back(kLines / ring_run(1, kLines, false));
    four.push_back(4 * kLines / ring_run(4, kLines, false));
    raw_one.push_back(kLines / ring_run(1, kLines, true));
    raw_four.push_back(4 * kLines / ring_run(4, kLines, true));
  }
  print_row("event ring, 4 processes at once (all lines/s)", median(four), median(one), "lines/s", "higher",
            "report", paired_ratio(one, four));
  print_row("  raw system calls, 4 processes at once", median(raw_four), median(raw_one), "lines/s", "higher",
            "report", paired_ratio(raw_one, raw_four));
}

}  // namespace

int main() {
  // The store, the log locks and the queues as the set-up process leaves them.
  if (qorn_shm_init0() != 1 || qorn_mq_init(1) != 1) {
    std::fprintf(stderr, "ipc_bench: store or queue start-up failed\n");
    return 1;
  }
  ::mkdir("/var/www/elog", 0777);  // for the raw lines' file
  reload_round_trip();
  event_ring_scaling();
  return 0;
}

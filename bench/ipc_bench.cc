// Process figures: the picture reload round trip against the picture
// service stand-in, beside a raw msgsnd/msgrcv ping-pong of the same sizes
// between the same two processes; and the event ring written by four
// processes at once, beside one process alone. Runs inside qorn_sandbox.
#include <fcntl.h>
#include <limits.h>
#include <qorn/Qlib_mq.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "common/process.h"
#include "picture_upload.h"
#include "publication.h"

namespace {

using qorn::bench::median;
using qorn::bench::paired_ratio;
using qorn::bench::print_row;
using qorn::bench::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr int kPictureQueueKey = QORN_MQ_KEY_PICTURE_SERVICE;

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

// Where the two processes of a round trip run. On one core a round trip is
// the work of both sides and the two switches between them, and it repeats
// within a few per cent. Left to the scheduler, the same figure took 4 us in
// one run and 40 us in the next, depending on whether the peer was put on
// the other core, whose wake-up then decides the figure. So the goals are
// judged on one core, and the two-core figure is a report.
struct Placement {
  int mine;  // cpu of the measuring process
  int peer;  // cpu of the peer

  bool one_core() const { return mine == peer; }
};

std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

void pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(pid, sizeof set, &set) != 0) {
    std::fprintf(stderr, "ipc_bench: could not pin process %d to cpu %d; the round trips run unpinned\n",
                 static_cast<int>(pid), cpu);
  }
}

std::vector<Placement> placements() {
  const std::vector<int> cpus = usable_cpus();
  std::vector<Placement> out;
  if (cpus.empty()) return out;
  out.push_back({cpus[0], cpus[0]});
  if (cpus.size() > 1) out.push_back({cpus[0], cpus[1]});
  return out;
}

// The raw round trip plus the system calls the reload's behaviour asks for
// on top of it: counting what waits on the queue before the drain (nothing
// is there, so one IPC_STAT and no receive), setting the bound's SIGALRM
// handler and putting the caller's back, and arming and disarming the 10 s
// bound. No code can make a bounded, drained round trip cheaper than this.
void on_alarm(int) {}

bool raw_bounded_round_trip(int queue) {
  struct sigaction ours {};
  struct sigaction callers {};
  ours.sa_handler = on_alarm;
  sigemptyset(&ours.sa_mask);
  ::sigaction(SIGALRM, &ours, &callers);
  msqid_ds waiting{};
  if (::msgctl(queue, IPC_STAT, &waiting) == 0 && waiting.msg_qnum > 0) {
    RawMessage stale;
    ::msgrcv(queue, &stale, MQ_MSG_MAX, 46, IPC_NOWAIT | MSG_NOERROR);
  }
  const itimerval on{{0, 100'000}, {qorn::upload::kReloadWaitSeconds, 0}};
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &on, nullptr);
  const bool ok = raw_round_trip(queue);
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &callers, nullptr);
  return ok;
}

std::string goal_or_out_of_reach(const char* goal, double floor_over_raw) {
  // When the calls the behaviour needs cost more than the goal allows by
  // themselves, the row says so rather than a plain miss.
  return floor_over_raw > std::stod(goal) ? std::string("out-of-reach:") + goal : std::string(goal);
}

// Per round trip: ours, the bounded floor and the raw floor, in batches of
// rotating order against the same peer process.
void reload_figure(const Placement& where, int batch, int rounds) {
  const int queue = ::msgget(kPictureQueueKey, 0);
  pin(0, where.mine);
  const pid_t peer = start_immediate_peer(queue);
  pin(peer, where.peer);
  std::vector<double> ours, bounded, raw;
  bool ok = true;
  auto timed = [&](auto&& round_trip) {
    auto t = Clock::now();
    for (int i = 0; i < batch; ++i) ok &= round_trip();
    return seconds_since(t) / batch;
  };
  auto run_ours = [&] { ours.push_back(timed([] { return request_picture_reload(0) == 1; })); };
  auto run_bounded = [&] { bounded.push_back(timed([&] { return raw_bounded_round_trip(queue); })); };
  auto run_raw = [&] { raw.push_back(timed([&] { return raw_round_trip(queue); })); };
  const std::array<std::function<void()>, 3> figures{run_ours, run_bounded, run_raw};
  for (const auto& run : figures) run();  // warm-up
  ours.clear();
  bounded.clear();
  raw.clear();
  for (int r = 0; r < rounds; ++r) {
    // Rotate which goes first, so that drifting load hits all three alike.
    for (std::size_t k = 0; k < figures.size(); ++k) figures[(r + k) % figures.size()]();
  }
  ::kill(peer, SIGKILL);
  ::waitpid(peer, nullptr, 0);
  if (!ok) {
    std::fprintf(stderr, "ipc_bench: a round trip failed (reload, %s)\n",
                 where.one_core() ? "one core" : "two cores");
    return;
  }
  const double needed = paired_ratio(bounded, raw);
  if (where.one_core()) {
    print_row("reload round trip (request_picture_reload)", median(ours) * 1e6, median(raw) * 1e6, "us",
              "lower", goal_or_out_of_reach("1.15", needed).c_str(), paired_ratio(ours, raw));
    print_row("  raw, with the drain count, the handler and the timer", median(bounded) * 1e6,
              median(raw) * 1e6, "us", "lower", "report", needed);
    print_row("  ours vs that", median(ours) * 1e6, median(bounded) * 1e6, "us", "lower", "report",
              paired_ratio(ours, bounded));
  } else {
    print_row("  same, two cores", median(ours) * 1e6, median(raw) * 1e6, "us", "lower", "report",
              paired_ratio(ours, raw));
  }
}

// Raw round trips against the stand-in beside the same against the
// immediate peer, in alternating batches. Both peers live throughout; the
// one not measured is stopped, so that only the other takes the requests.
void stand_in_figure(const Placement& where, int batch, int rounds) {
  const int queue = ::msgget(kPictureQueueKey, 0);
  pin(0, where.mine);
  pid_t peer = start_immediate_peer(queue);
  pin(peer, where.peer);
  ::kill(peer, SIGSTOP);
  ::waitpid(peer, nullptr, WUNTRACED);
  pid_t service = start_picture_service();
  if (service < 0) {
    std::fprintf(stderr, "ipc_bench: the picture service stand-in did not start\n");
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
    return;
  }
  pin(service, where.peer);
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
  if (where.one_core()) {
    print_row("picture_service stand-in round trip vs immediate peer", median(ours) * 1e6,
              median(floor) * 1e6, "us", "lower", "1.2", paired_ratio(ours, floor));
  } else {
    print_row("  same, two cores", median(ours) * 1e6, median(floor) * 1e6, "us", "lower", "report",
              paired_ratio(ours, floor));
  }
}

void reload_round_trip() {
  cpu_set_t original;
  const bool saved = ::sched_getaffinity(0, sizeof original, &original) == 0;
  const std::vector<Placement> where = placements();
  for (const Placement& p : where) reload_figure(p, 1000, 31);
  for (const Placement& p : where) stand_in_figure(p, 500, 25);
  // The ring figures below use every core again.
  if (saved) ::sched_setaffinity(0, sizeof original, &original);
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

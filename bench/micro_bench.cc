// Micro figures, each measured beside its floor in the same run: picture
// checks and store, the locked byte accessors, one event-log and one
// debug-log line, and the event writers' wait while a debug log is saved.
// Runs inside qorn_sandbox (the device's keys and paths).
//
// Repetitions of ours and of the floor are interleaved at random, and each
// figure is the median of its repetitions, in CPU time of this process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "common/copy_all.h"
#include "picture_check.h"
#include "picture_upload.h"

namespace {

using qorn::bench::Upload;

std::vector<Upload>& uploads() {
  static std::vector<Upload> all;
  return all;
}

// ---- Picture checks and store ----------------------------------------------

using Bytes = const unsigned char*;

// First (0xFF, second) pair in [p, end): memchr finds each 0xFF.
Bytes find_pair(Bytes p, Bytes end, unsigned char second) {
  while (p + 1 < end) {
    p = static_cast<Bytes>(std::memchr(p, 0xFF, static_cast<std::size_t>(end - p - 1)));
    if (!p) return nullptr;
    if (p[1] == second) return p;
    ++p;
  }
  return nullptr;
}

// The byte work the checks cannot avoid, done with the C library's search
// routines: the C-string bound, the content-type search, and for a JPEG the
// frame and end scans. Gives where the picture lies (offset, length).
std::pair<std::size_t, std::size_t> scan_floor(Bytes body, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(body);
  const std::size_t bound = ::strnlen(text, size);
  Bytes end = body + size;
  if (auto* m = static_cast<Bytes>(::memmem(body, bound, "image/jpeg", 10))) {
    Bytes data = m + 14;
    Bytes frame = find_pair(data, end, 0xC0);
    if (!frame || frame + 8 >= end) return {0, 0};
    Bytes eoi = find_pair(frame, end, 0xD9);
    return {static_cast<std::size_t>(data - body), static_cast<std::size_t>((eoi ? eoi + 2 : end) - data)};
  }
  if (auto* m = static_cast<Bytes>(::memmem(body, bound, "image/bmp", 9))) {
    Bytes data = m + 13;
    std::int32_t file_size;
    std::memcpy(&file_size, data + 2, 4);
    return {static_cast<std::size_t>(data - body), static_cast<std::size_t>(file_size)};
  }
  return {0, 0};
}

void BM_StoreOurs(benchmark::State& state, Upload* u) {
  const std::string& bytes = u->body();
  Bytes body = reinterpret_cast<Bytes>(bytes.data());
  for (auto _ : state) {
    int type = store_custom_picture(body, bytes.size());
    if (type == QORN_PICTURE_NONE) state.SkipWithError("picture refused");
    benchmark::DoNotOptimize(type);
  }
}

void BM_ScanOurs(benchmark::State& state, Upload* u) {
  const std::string& bytes = u->body();
  std::span<const unsigned char> body(reinterpret_cast<Bytes>(bytes.data()), bytes.size());
  for (auto _ : state) {
    auto found = qorn::upload::find_picture(body);
    if (found.type == QORN_PICTURE_NONE) state.SkipWithError("picture refused");
    benchmark::DoNotOptimize(found);
  }
}

void BM_ScanFloor(benchmark::State& state, Upload* u) {
  const std::string& bytes = u->body();
  Bytes body = reinterpret_cast<Bytes>(bytes.data());
  for (auto _ : state) {
    auto found = scan_floor(body, bytes.size());
    if (found.second == 0) state.SkipWithError("floor found no picture");
    benchmark::DoNotOptimize(found);
  }
}

// The scan, then the plain store: open, one write, close.
void BM_ScanWriteFloor(benchmark::State& state, Upload* u) {
  const std::string& bytes = u->body();
  Bytes body = reinterpret_cast<Bytes>(bytes.data());
  for (auto _ : state) {
    auto found = scan_floor(body, bytes.size());
    int fd = ::open("/var/www/images/floor.picture", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, body + found.first, found.second) != static_cast<ssize_t>(found.second)) {
      state.SkipWithError("floor write failed");
    }
    ::close(fd);
  }
}

// ---- Locked byte accessors ---------------------------------------------------

// A robust process-shared mutex and a byte in a shared segment of their own,
// set up as the store sets up its record locks.
struct BareLock {
  unsigned char* base = nullptr;
  pthread_mutex_t* mutex = nullptr;
  unsigned char* byte = nullptr;

  BareLock() {
    int id = ::shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600);
    void* p = id < 0 ? nullptr : ::shmat(id, nullptr, 0);
    if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
    if (p == nullptr || p == reinterpret_cast<void*>(-1)) {
      std::fprintf(stderr, "micro_bench: no shared segment for the bare lock\n");
      std::exit(1);
    }
    base = static_cast<unsigned char*>(p);
    mutex = reinterpret_cast<pthread_mutex_t*>(base + 96);
    byte = base + 6730;
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutex_init(mutex, &attr);
    ::pthread_mutexattr_destroy(&attr);
  }
};

BareLock& bare() {
  static BareLock lock;
  return lock;
}

void BM_GetOurs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qorn_shm_get_picture_enable());
}

void BM_GetFloor(benchmark::State& state) {
  BareLock& b = bare();
  for (auto _ : state) {
    ::pthread_mutex_lock(b.mutex);
    unsigned char v;
    std::memcpy(&v, b.byte, 1);
    ::pthread_mutex_unlock(b.mutex);
    benchmark::DoNotOptimize(v);
  }
}

void BM_SetOurs(benchmark::State& state) {
  int v = 0;
  for (auto _ : state) qorn_shm_set_picture_enable(v++ & 1);
}

void BM_SetFloor(benchmark::State& state) {
  BareLock& b = bare();
  int v = 0;
  for (auto _ : state) {
    ::pthread_mutex_lock(b.mutex);
    const auto byte = static_cast<unsigned char>(v++ & 1);
    std::memcpy(b.byte, &byte, 1);
    ::pthread_mutex_unlock(b.mutex);
    benchmark::ClobberMemory();
  }
}

// ---- Log lines ---------------------------------------------------------------

// What the floor writes: a line as long as ours, made once.
std::string floor_line(const char* text) {
  char when[20];
  std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("[") + when + "] " + text + "\n";
}

void BM_EventOurs(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qorn_event_log(4, 2, 9, "bench event %06d", i++ % 1000000));
}

void BM_EventFloor(benchmark::State& state) {
  const std::string line = floor_line("[MAJOR][INFO][SYSTEM]bench event 123456");
  for (auto _ : state) qorn::bench::raw_log_line(evtlog_sem_id, "/var/www/elog/floorEvent.log", line);
}

void BM_DebugOurs(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qorn_debug_print(QORN_DBG_TO_LOG, "bench", "debug line %06d", i++ % 1000000));
  }
}

void BM_DebugFloor(benchmark::State& state) {
  const std::string line = floor_line("[bench] debug line 123456");
  for (auto _ : state) qorn::bench::raw_log_line(dbglog_sem_id, "/var/www/floorDebug.log", line);
}

// ---- Event lines while debug logs are saved ----------------------------------

// A full debug log is saved into the event ring while event writers go on.
// The copy of the file is long; the event writers must wait at most for the
// slot and the rename. For each save, the longest time an event line
// written during it spent blocked, and the time that copying the same file
// takes on its own, right before the save: ratio of the two per save,
// median over the saves.
//
// Blocked is the line's wall time less its time on a core and its time
// waiting for one (the thread's schedstat): on a shared, loaded machine a
// thread waits for a core for many milliseconds, which no lock causes.
struct SaveWait {
  std::vector<double> longest_wait;  // seconds, per save
  std::vector<double> copy;          // seconds, per save
};

// Nanoseconds this thread ran and waited to run, from its schedstat.
struct SchedTimes {
  std::int64_t ran = 0;
  std::int64_t waited = 0;
};
SchedTimes sched_times(int fd) {
  char text[128];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  SchedTimes t;
  if (n <= 0) return t;
  text[n] = '\0';
  long long ran = 0;
  long long waited = 0;
  if (std::sscanf(text, "%lld %lld", &ran, &waited) == 2) t = {ran, waited};
  return t;
}

SaveWait measure_save_wait() {
  using Clock = std::chrono::steady_clock;
  // The first saves fill the slots; from then on each save makes room by
  // deleting a saved log under the event-log lock, as on a device that has
  // run for a while. Only those are counted.
  constexpr int kFillSlots = 8;
  constexpr int kSaves = 21;
  // Just past full, in real bytes, as the pair's files are when saved.
  constexpr std::size_t kSaveSize = (4u << 20) + (64u << 10);
  SaveWait result;
  std::atomic<bool> stop{false};
  std::atomic<bool> saving{false};
  std::atomic<bool> quiet_line{false};  // a line began after the save
  std::atomic<std::int64_t> longest_ns{0};
  std::thread events([&] {
    const int sched = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    for (int i = 0; !stop.load(); ++i) {
      const bool during = saving.load();
      if (!during) quiet_line.store(true);
      const SchedTimes s0 = sched_times(sched);
      const auto t0 = Clock::now();
      qorn_event_log(4, 2, 9, "event during a save %06d", i % 1000000);
      const std::int64_t wall =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      const SchedTimes s1 = sched_times(sched);
      const std::int64_t blocked = wall - (s1.ran - s0.ran) - (s1.waited - s0.waited);
      // A line begun during the save counts, however long after it ends.
      if (during && blocked > longest_ns.load()) longest_ns.store(blocked);
    }
    ::close(sched);
  });
  const std::string chunk(64 << 10, 'd');
  for (int i = 0; i < kFillSlots + kSaves; ++i) {
    const char* pair = qorn_shm_get_debug_log_index() == 1 ? "/var/www/qorn2.log" : "/var/www/qorn1.log";
    {
      const int fd = ::open(pair, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      for (std::size_t done = 0; fd >= 0 && done < kSaveSize; done += chunk.size()) {
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
      }
      if (fd >= 0) ::close(fd);
    }
    // The copy alone, into the same folder as the save's.
    {
      const int in = ::open(pair, O_RDONLY | O_CLOEXEC);
      const int out = ::open("/var/www/elog/bench-copy.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      const auto t0 = Clock::now();
      qorn::copy_all(in, out);
      result.copy.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      ::close(in);
      ::close(out);
      ::unlink("/var/www/elog/bench-copy.tmp");
    }
    longest_ns.store(0);
    saving.store(true);
    qorn_debug_print(QORN_DBG_TO_LOG, "bench", "after save %d", i);
    saving.store(false);
    // The line that waited, if any, is over once the next one begins.
    quiet_line.store(false);
    while (!quiet_line.load()) std::this_thread::yield();
    if (i < kFillSlots) {
      result.copy.pop_back();
      continue;
    }
    result.longest_wait.push_back(static_cast<double>(longest_ns.load()) * 1e-9);
  }
  stop.store(true);
  events.join();
  return result;
}

// ---- Collection ----------------------------------------------------------------

// Keeps the median of every benchmark, by name.
class MedianCollector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) {
        std::fprintf(stderr, "%s: %s\n", r.benchmark_name().c_str(), r.error_message.c_str());
        failed = true;
      }
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // CPU time (user and system) per iteration, in seconds: none of
        // these figures waits for another process, and CPU time leaves out
        // the time spent waiting for a core on a shared machine.
        medians[r.run_name.function_name] =
            r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
  }
  std::map<std::string, double> medians;
  bool failed = false;
};

void pair(const std::string& name, void (*ours)(benchmark::State&), void (*floor)(benchmark::State&)) {
  benchmark::RegisterBenchmark(("ours/" + name).c_str(), ours);
  benchmark::RegisterBenchmark(("floor/" + name).c_str(), floor);
}

}  // namespace

int main(int argc, char** argv) {
  // The store and the log locks as the device's set-up process leaves them;
  // debug lines go to the pair.
  if (qorn_shm_init0() != 1) {
    std::fprintf(stderr, "micro_bench: store start-up failed\n");
    return 1;
  }
  qorn_shm_set_debug_log_mode(7);
  qorn_shm_set_debug_log_index(0);
  // The floor's event file lies in the log directory, which the library
  // makes at the first line: the floor must not depend on which ran first.
  ::mkdir("/var/www/elog", 0777);

  uploads() = {{"1 MB JPEG",
                [] { return qorn::bench::multipart("image/jpeg", qorn::bench::jpeg_picture(1'000'000)); }},
               {"6.2 MB BMP", [] { return qorn::bench::multipart("image/bmp", qorn::bench::bmp_picture()); }},
               {"10,486,272-byte body", [] { return qorn::bench::worst_case_body(); }}};
  for (Upload& u : uploads()) {
    Upload* p = &u;
    benchmark::RegisterBenchmark(("ours/store " + u.name).c_str(), BM_StoreOurs, p);
    benchmark::RegisterBenchmark(("ours/scan " + u.name).c_str(), BM_ScanOurs, p);
    benchmark::RegisterBenchmark(("floor/scan " + u.name).c_str(), BM_ScanFloor, p);
    benchmark::RegisterBenchmark(("floor/scan+write " + u.name).c_str(), BM_ScanWriteFloor, p);
  }
  pair("get", BM_GetOurs, BM_GetFloor);
  pair("set", BM_SetOurs, BM_SetFloor);
  pair("event", BM_EventOurs, BM_EventFloor);
  pair("debug", BM_DebugOurs, BM_DebugFloor);

  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=21";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string min_time = "--benchmark_min_time=0.02";
  args.insert(args.begin() + 1, {reps.data(), interleave.data(), min_time.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  MedianCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  auto& m = collector.medians;
  auto row = [&m](const std::string& figure, const std::string& ours, const std::string& floor,
                  const char* goal) {
    if (!m.count(ours) || !m.count(floor)) return;
    qorn::bench::print_row(figure, m[ours] * 1e6, m[floor] * 1e6, "us", "lower", goal);
  };
  for (const Upload& u : uploads()) {
    // This floor leaves out the file write that the function exists for:
    // a store can never come near a scan alone (docs/PERFORMANCE.md).
    row("store_custom_picture, " + u.name, "ours/store " + u.name, "floor/scan " + u.name,
        "out-of-reach:1.5");
    row("  same, floor with the file write", "ours/store " + u.name, "floor/scan+write " + u.name, "1.5");
    row("  picture checks alone", "ours/scan " + u.name, "floor/scan " + u.name, "1.5");
  }
  row("qorn_shm_get_picture_enable", "ours/get", "floor/get", "1.3");
  row("qorn_shm_set_picture_enable", "ours/set", "floor/set", "1.3");
  row("event-log line (qorn_event_log)", "ours/event", "floor/event", "1.15");
  row("debug-log line (qorn_debug_print)", "ours/debug", "floor/debug", "1.15");
  if (m.count("ours/event") && m.count("floor/event")) {
    qorn::bench::print_row("  event-log lines per second", 1 / m["ours/event"], 1 / m["floor/event"],
                           "lines/s", "higher", "report");
  }
  if (m.count("ours/debug") && m.count("floor/debug")) {
    qorn::bench::print_row("  debug-log lines per second", 1 / m["ours/debug"], 1 / m["floor/debug"],
                           "lines/s", "higher", "report");
  }
  {
    const SaveWait w = measure_save_wait();
    for (std::size_t i = 0; i < w.copy.size(); ++i) {
      std::fprintf(stderr, "save %zu: longest event-line wait %.3f ms, copy %.3f ms\n", i,
                   w.longest_wait[i] * 1e3, w.copy[i] * 1e3);
    }
    qorn::bench::print_row("longest event-line wait during a debug-log save, vs its copy",
                           qorn::bench::median(w.longest_wait) * 1e3, qorn::bench::median(w.copy) * 1e3, "ms",
                           "lower", "0.1", qorn::bench::paired_ratio(w.longest_wait, w.copy));
  }
  benchmark::Shutdown();
  return collector.failed ? 1 : 0;
}

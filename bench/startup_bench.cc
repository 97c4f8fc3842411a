// What linking libqorn costs a C program: start-up time and memory of a
// program that calls one accessor (bench/startup_probe.c), with libqorn.so
// and with libqorn.a, against the same program without the library.
//
// Start-up: fork, exec and wait, the programs taking turns; the ratio is the
// median of the paired runs' ratios. Memory: the program stops itself after
// its call, and /proc/<pid>/smaps_rollup is read while it is stopped.
//
// The goal rows use the program as the device installs it: it finds
// libqorn.so through the loader's cache. Inside the bench's sandbox (a
// private mount namespace) a cache that also holds the build's library is
// bound over /etc/ld.so.cache; the host's own cache is not touched.
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench_common.h"

namespace {

using qorn::bench::median;
using qorn::bench::paired_ratio;
using qorn::bench::print_row;

constexpr int kPairs = 400;

std::string sibling(const char* name) {
  std::vector<char> self(4096);
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  std::string path(self.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + name;
}

pid_t start(const std::string& program, bool stop) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const char* arg = stop ? "stop" : nullptr;
    ::execl(program.c_str(), program.c_str(), arg, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Makes the loader find the build's libqorn.so through its cache, as an
// installed program finds the installed one. Gives false, having said why,
// when it cannot.
bool cache_the_build_library() {
  char dir[] = "/tmp/qorn-startup-bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("startup_bench: mkdtemp");
    return false;
  }
  const std::string conf = std::string(dir) + "/ld.so.conf", cache = std::string(dir) + "/ld.so.cache";
  // The host's folders first, so that every other library resolves as it
  // does for the bare program.
  std::ofstream(conf) << "include /etc/ld.so.conf\n" << QORN_LIBRARY_DIR << "\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    // -X: the build's links are left as the build made them.
    ::execl("/sbin/ldconfig", "ldconfig", "-X", "-C", cache.c_str(), "-f", conf.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "startup_bench: ldconfig could not make the loader's cache\n");
    return false;
  }
  const bool bound = ::mount(cache.c_str(), "/etc/ld.so.cache", nullptr, MS_BIND, nullptr) == 0;
  if (!bound) std::perror("startup_bench: bind the loader's cache (run inside qorn_sandbox)");
  // The bound cache stays while the namespace lives; its folder in the
  // host's /tmp need not.
  ::unlink(cache.c_str());
  ::unlink(conf.c_str());
  ::rmdir(dir);
  return bound;
}

struct Run {
  double wall = -1;  // seconds from fork to the program's exit; negative when it failed
  double cpu = -1;   // the program's own user and system time
};

Run run_once(const std::string& program) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = start(program, false);
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {};
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {qorn::bench::seconds_since(t0), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

struct Memory {
  double private_dirty_kib = -1, rss_kib = -1;
};

double rollup_kib(const std::string& text, const std::string& field) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return -1;
}

Memory memory_of(const std::string& program) {
  Memory m;
  pid_t pid = start(program, true);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::stringstream text;
  text << in.rdbuf();
  m.private_dirty_kib = rollup_kib(text.str(), "Private_Dirty");
  m.rss_kib = rollup_kib(text.str(), "Rss");
  ::kill(pid, SIGCONT);
  ::waitpid(pid, &status, 0);
  return m;
}

// The median of several readings: a stray page fault in one run moves one.
Memory median_memory(const std::string& program) {
  std::vector<double> dirty, rss;
  for (int i = 0; i < 9; ++i) {
    Memory m = memory_of(program);
    dirty.push_back(m.private_dirty_kib);
    rss.push_back(m.rss_kib);
  }
  return {median(dirty), median(rss)};
}

}  // namespace

int main() {
  const std::string bare = sibling("qorn_probe_bare");
  const std::string shared = sibling("qorn_probe_installed");
  const std::string run_path = sibling("qorn_probe_shared");
  const std::string empty = sibling("qorn_probe_empty");
  const std::string archive = sibling("qorn_probe_static");
  if (!cache_the_build_library()) return 1;

  std::vector<double> t_bare, t_shared, t_run_path, t_empty, t_static, c_bare, c_shared, c_run_path, c_empty,
      c_static;
  for (int i = 0; i < kPairs; ++i) {
    for (auto [program, wall, cpu] :
         {std::tuple{&bare, &t_bare, &c_bare}, std::tuple{&shared, &t_shared, &c_shared},
          std::tuple{&run_path, &t_run_path, &c_run_path}, std::tuple{&empty, &t_empty, &c_empty},
          std::tuple{&archive, &t_static, &c_static}}) {
      Run r = run_once(*program);
      wall->push_back(r.wall);
      cpu->push_back(r.cpu);
    }
  }
  for (const auto* v : {&t_bare, &t_shared, &t_run_path, &t_empty, &t_static}) {
    for (double t : *v) {
      if (t < 0) {
        std::fprintf(stderr, "startup_bench: a probe program failed to run\n");
        return 1;
      }
    }
  }
  // Pages of a file written moments ago (the build just linked the library
  // and the programs) are still dirty in the page cache, and smaps counts
  // them as the mapping process's private dirty memory: write them back.
  ::sync();
  const Memory m_bare = median_memory(bare);
  const Memory m_shared = median_memory(shared);
  const Memory m_static = median_memory(archive);
  if (m_bare.private_dirty_kib < 0 || m_shared.private_dirty_kib < 0 || m_static.private_dirty_kib < 0) {
    std::fprintf(stderr, "startup_bench: could not read a probe's memory\n");
    return 1;
  }
  std::fprintf(stderr,
               "startup_bench: private dirty KiB bare %.0f shared %.0f static %.0f; rss KiB %.0f %.0f %.0f\n",
               m_bare.private_dirty_kib, m_shared.private_dirty_kib, m_static.private_dirty_kib,
               m_bare.rss_kib, m_shared.rss_kib, m_static.rss_kib);

  // Private dirty memory: at most 32 KiB above the program without the library.
  const std::string dirty_goal = "<=" + std::to_string(static_cast<int>(m_bare.private_dirty_kib) + 32);
  print_row("C program start-up, libqorn.so (paired runs)", median(t_shared) * 1e6, median(t_bare) * 1e6,
            "us", "lower", "1.10", paired_ratio(t_shared, t_bare));
  // The programs' own CPU time, which waiting for a core on a loaded
  // machine does not move.
  print_row("  same, CPU time", median(c_shared) * 1e6, median(c_bare) * 1e6, "us", "lower", "report",
            paired_ratio(c_shared, c_bare));
  // What a program run from the build tree pays on top: the loader tries
  // the run path's hardware-capability subfolders for each library.
  print_row("  same, found through a run path", median(t_run_path) * 1e6, median(t_bare) * 1e6, "us", "lower",
            "report", paired_ratio(t_run_path, t_bare));
  // The floor of any shared library: the same program against one that
  // holds only an empty accessor.
  print_row("  an empty shared library instead", median(t_empty) * 1e6, median(t_bare) * 1e6, "us", "lower",
            "report", paired_ratio(t_empty, t_bare));
  print_row("C program private dirty, libqorn.so (floor +32)", m_shared.private_dirty_kib,
            m_bare.private_dirty_kib, "KiB", "lower", dirty_goal.c_str());
  print_row("C program resident set, libqorn.so", m_shared.rss_kib, m_bare.rss_kib, "KiB", "lower", "report");
  print_row("C program start-up, libqorn.a (paired runs)", median(t_static) * 1e6, median(t_bare) * 1e6, "us",
            "lower", "report", paired_ratio(t_static, t_bare));
  print_row("  same, CPU time", median(c_static) * 1e6, median(c_bare) * 1e6, "us", "lower", "report",
            paired_ratio(c_static, c_bare));
  print_row("C program private dirty, libqorn.a", m_static.private_dirty_kib, m_bare.private_dirty_kib, "KiB",
            "lower", "report");
  print_row("C program resident set, libqorn.a", m_static.rss_kib, m_bare.rss_kib, "KiB", "lower", "report");
  return 0;
}

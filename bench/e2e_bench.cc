// Uploads through lighttpd, publication included, beside a null FastCGI
// responder behind the same lighttpd and the same client; and the
// responder's resident set, idle and at its peak. Runs inside qorn_sandbox
// and brings the device's web stack up itself.
#include <arpa/inet.h>
#include <dirent.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "common/unique_fd.h"
#include "device_stack.h"
#include "upload_request.h"

namespace {

using qorn::UniqueFd;
using qorn::bench::median;
using qorn::bench::print_row;
using qorn::bench::seconds_since;
using qorn::test::DeviceStack;
using Clock = std::chrono::steady_clock;

constexpr const char* kOursPath = qorn::upload::kUploadPath;
constexpr char kNullPath[] = "/cgi/null.cgi";
constexpr char kStorePath[] = "/cgi/nullstore.cgi";
constexpr double kMiB = 1024.0 * 1024.0;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One POST with Connection: close; gives the HTTP status, or -1.
int post(int port, const char* path, const std::string& body) {
  UniqueFd s = DeviceStack::connect_to(port);
  if (!s) return -1;
  std::string request = std::string("POST ") + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: multipart/form-data; boundary=" +
                        qorn::bench::kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n";
  for (const std::string* part : {static_cast<const std::string*>(&request), &body}) {
    const char* p = part->data();
    std::size_t left = part->size();
    while (left > 0) {
      ssize_t n = ::send(s.get(), p, left, MSG_NOSIGNAL);
      if (n <= 0) return -1;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(s.get(), buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  int status = -1;
  std::sscanf(reply.c_str(), "HTTP/1.%*d %d", &status);
  if (status == 200 && reply.find("{\"STATUS\":\"OK\"") == std::string::npos) return -1;
  return status;
}

// A "VmRSS" or "VmHWM" value of /proc/<pid>/status, in MiB.
double status_mib(pid_t pid, const char* field) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
  }
  return 0;
}

// Resident set by mapping, in KiB, to the log: which libraries, the heap
// and the rest make up a responder's figure.
void print_resident_by_mapping(const char* who, pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps"));
  std::vector<std::pair<std::string, long>> sums;
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(' ') != std::string::npos && line.find(':') > line.find(' ')) {
      // "start-end perms offset dev inode [path]"
      std::istringstream head(line);
      std::string field;
      name = "[anonymous]";
      for (int i = 0; i < 5 && head >> field; ++i) {
      }
      if (head >> field) name = field.substr(field.rfind('/') + 1);
    } else if (line.rfind("Rss:", 0) == 0) {
      const long kib = std::strtol(line.c_str() + 4, nullptr, 10);
      auto at = std::find_if(sums.begin(), sums.end(), [&](const auto& e) { return e.first == name; });
      if (at == sums.end()) {
        sums.emplace_back(name, kib);
      } else {
        at->second += kib;
      }
    }
  }
  std::fprintf(stderr, "e2e_bench: resident set of %s by mapping (KiB):", who);
  for (const auto& [n, kib] : sums) {
    if (kib > 0) std::fprintf(stderr, " %s %ld,", n.c_str(), kib);
  }
  std::fprintf(stderr, "\n");
}

// The floors' responders beside ours, under the same web server.
std::string floor_responders() {
  auto responder = [](const char* path, const char* name) {
    return "  \"" + std::string(path) + "\" => ((\n    \"socket\" => \"@DIR@/" + name +
           ".sock\",\n    \"bin-path\" => \"@BIN@/" + name +
           "\",\n    \"max-procs\" => 1,\n    \"check-local\" => \"disable\",\n  )),\n";
  };
  // The device serves only its own upload path; the floors' paths are let
  // through here, for this server alone.
  return "fastcgi.server += (\n" + responder(kNullPath, "qorn_null_responder") + "," +
         responder(kStorePath, "qorn_null_store_responder") +
         ")\n$HTTP[\"url\"] =~ \"^/cgi/null(store)?\\.cgi$\" {\n  url.access-deny = ()\n}\n";
}

// Nanoseconds a process has spent on a CPU so far (0 when it is gone).
double cpu_ns(pid_t pid) {
  if (pid <= 0) return 0;
  return std::strtod(read_text("/proc/" + std::to_string(pid) + "/schedstat").c_str(), nullptr);
}

double own_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The processes whose CPU time one upload costs: the web server, the client
// (this process) and the responder, with the picture service for ours.
struct Processes {
  pid_t server = -1;
  pid_t responder[3] = {-1, -1, -1};  // ours, durable floor, transfer floor
  pid_t service = -1;

  double cpu_ns_for(int which) const {
    return own_cpu_ns() + cpu_ns(server) + cpu_ns(responder[which]) + (which == 0 ? cpu_ns(service) : 0);
  }
};

// Per upload, ours, the floor with the durable writes and the transfer
// alone, one of each per round in a rotating order: wall-clock
// milliseconds, and the CPU time of every process the upload runs through.
// On a shared machine the wall clock mostly measures the wait for a core;
// the CPU time does not, so the goal is judged on it.
bool upload_figure(int port, const Processes& procs, const std::string& name, const std::string& body,
                   int rounds) {
  const char* paths[3] = {kOursPath, kStorePath, kNullPath};
  std::vector<double> times[3], cpu[3];
  auto timed = [&](int which, bool keep) {
    const double c = procs.cpu_ns_for(which);
    auto t = Clock::now();
    int status = post(port, paths[which], body);
    if (keep) {
      times[which].push_back(seconds_since(t) * 1e3);
      cpu[which].push_back((procs.cpu_ns_for(which) - c) / 1e6);
    }
    return status == 200;
  };
  for (int which = 0; which < 3; ++which) {
    if (!timed(which, false)) {
      std::fprintf(stderr, "e2e_bench: %s was not accepted by %s\n", name.c_str(), paths[which]);
      return false;
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      if (!timed((r + k) % 3, true)) {
        std::fprintf(stderr, "e2e_bench: an upload of %s failed\n", name.c_str());
        return false;
      }
    }
  }
  using qorn::bench::paired_ratio;
  print_row("upload through lighttpd, " + name + ", CPU time", median(cpu[0]), median(cpu[1]), "ms", "lower",
            "1.25", paired_ratio(cpu[0], cpu[1]));
  print_row("  same, vs the transfer alone", median(cpu[0]), median(cpu[2]), "ms", "lower", "report",
            paired_ratio(cpu[0], cpu[2]));
  print_row("  same, wall clock", median(times[0]), median(times[1]), "ms", "lower", "report",
            paired_ratio(times[0], times[1]));
  print_row("  same, wall clock vs the transfer alone", median(times[0]), median(times[2]), "ms", "lower",
            "report", paired_ratio(times[0], times[2]));
  return true;
}

}  // namespace

int main() {
  // As on the device: the store set up, the custom picture enabled and the
  // picture service answering before the web server starts the responder.
  // The service is the one that answers at once, so that no polling period
  // counts in a figure.
  DeviceStack server;
  DeviceStack::Options options;
  options.service = {"qorn_reload_peer"};
  options.extra_config = floor_responders();
  if (const std::string failed = server.start(options); !failed.empty()) {
    std::fprintf(stderr, "e2e_bench: %s\n", failed.c_str());
    return 1;
  }
  // lighttpd starts the responders before it takes connections.
  pid_t ours = -1, floor = -1;
  for (int i = 0; i < 100 && (ours < 0 || floor < 0); ++i) {
    ours = DeviceStack::find_process("loadpicture");
    floor = DeviceStack::find_process("qorn_null_respo");
    if (ours < 0 || floor < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ours < 0 || floor < 0) {
    std::fprintf(stderr, "e2e_bench: the responders are not running\n");
    return 1;
  }
  // One request that is not an upload each, so that both have finished
  // starting and wait in their accept loop.
  post(server.port(), "/cgi/loadpicture.cgi?idle=1", "");
  post(server.port(), kNullPath, "");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  print_resident_by_mapping("loadpicture, idle", ours);
  print_resident_by_mapping("the null responder, idle", floor);
  print_row("responder resident set, idle at start", status_mib(ours, "VmRSS"), status_mib(floor, "VmRSS"),
            "MiB", "lower", "<=2");

  Processes procs;
  procs.server = server.web_server();
  procs.responder[0] = ours;
  procs.responder[1] = DeviceStack::find_process("qorn_null_store");
  procs.responder[2] = floor;
  procs.service = DeviceStack::find_process("qorn_reload_pee");
  if (procs.responder[1] < 0) {
    std::fprintf(stderr, "e2e_bench: the durable-write floor is not running\n");
    return 1;
  }
  bool ok = upload_figure(server.port(), procs, "1 MB JPEG",
                          qorn::bench::multipart("image/jpeg", qorn::bench::jpeg_picture(1'000'000)), 31) &&
            upload_figure(server.port(), procs, "6.2 MB BMP",
                          qorn::bench::multipart("image/bmp", qorn::bench::bmp_picture()), 17);

  const std::string largest = qorn::bench::worst_case_body();
  if (post(server.port(), kOursPath, largest) != 200 || post(server.port(), kNullPath, largest) != 200) {
    std::fprintf(stderr, "e2e_bench: the largest body was not accepted\n");
    return 1;
  }
  print_row("responder peak resident set, 10,486,272-byte upload", status_mib(ours, "VmHWM"),
            status_mib(floor, "VmHWM"), "MiB", "lower", "<=12.5");
  print_resident_by_mapping("loadpicture, after uploads", ours);
  print_row("responder resident set, idle after uploads", status_mib(ours, "VmRSS"),
            status_mib(floor, "VmRSS"), "MiB", "lower", "<=2");
  return ok ? 0 : 1;
}

/*
 * Runs lighttpd and a helper service as child processes over one private temporary folder. start()
 * clears any earlier run, makes the folder, prepares the store, waits for the service, then fills
 * in the configuration and tries ports until the server accepts a connection. The folder path and
 * the two pids are what stop() works from. When start() fails partway, the folder with its logs
 * and a service still running stay until stop(), the next start() or the destructor.
 */
#include "device_stack.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.h"

namespace qorn::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the marker is not
  // expanded again. An empty from would match at every position and never end the loop.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string bin_dir() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length; the
  // spare byte is not needed for one.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  const std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn_child(argv, {.stdout_path = "/dev/null"});
  return pid < 0 ? -1 : exit_code(wait_child(pid, 60'000));
}

}  // namespace

std::string DeviceStack::program(const std::string& name) { return bin_dir() + "/" + name; }

int DeviceStack::free_port() {
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket
  // closes on return, so the port is not reserved: start() has to cope with losing it.
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  return ntohs(a.sin_port);
}

UniqueFd DeviceStack::connect_to(int port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  if (!s || ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return s;
}

pid_t DeviceStack::find_process(const std::string& comm) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (const dirent* e = ::readdir(proc)) {
    char* end;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers throughout are processes: for "self" strtol stops at once and
    // *end is 's'.
    if (*end || pid <= 0) continue;
    // The kernel ends comm with a newline. A process that ends during the scan reads as empty and
    // does not match.
    if (slurp(std::string("/proc/") + e->d_name + "/comm") == comm + "\n") {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

std::string DeviceStack::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string DeviceStack::start(const Options& options) {
  stop();
  char templ[] = "/tmp/qorn-stack-XXXXXX";
  if (!::mkdtemp(templ)) return "no private folder under /tmp";
  // Set only once mkdtemp has made the folder, because stop() deletes whatever dir_ names.
  dir_ = templ;
  if (options.set_up_store) {
    if (run({program("qornctl"), "setup"}) != 0) return "qornctl setup failed";
    if (run({program("qornctl"), "set", "picture_enable", "1"}) != 0) return "qornctl set failed";
  }
  if (!options.service.empty()) {
    if (std::string failed = start_service(options.service); !failed.empty()) return failed;
  }
  // The extra text is joined before the markers are replaced, so it may use them too.
  std::string config = slurp(QORN_LIGHTTPD_TEMPLATE) + options.extra_config;
  if (config.empty()) return "no web server configuration at " QORN_LIGHTTPD_TEMPLATE;
  replace_all(config, "@LOADPICTURE@", program("loadpicture"));
  replace_all(config, "@SOCKET@", dir_ + "/loadpicture.sock");
  if (::mkdir(uploads_dir().c_str(), 0700) != 0) return "cannot make " + uploads_dir();
  replace_all(config, "@UPLOADS@", uploads_dir());
  replace_all(config, "@DIR@", dir_);
  replace_all(config, "@BIN@", bin_dir());
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    // Each attempt fills in a copy; config keeps its @PORT@ marker for the next port.
    std::string c = config;
    replace_all(c, "@PORT@", std::to_string(port_));
    if (start_server(c)) return {};
  }
  port_ = -1;
  return "lighttpd did not start (" + dir_ + "/lighttpd.err)";
}

std::string DeviceStack::start_service(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  args[0] = program(args[0]);
  const std::string err = dir_ + "/service.err";
  // Named strings, because the spawn options hold only pointers into them.
  const std::string out = service_output();
  service_ = spawn_child(args, {.stdout_path = out.c_str(), .stderr_path = err.c_str()});
  if (service_ < 0) return "cannot start " + args[0];
  // Ready once it says so; a bounded wait.
  struct stat st {};
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (::stat(err.c_str(), &st) == 0 && st.st_size > 0) return {};
    int status = 0;
    // This waitpid has reaped the child, so the pid is forgotten: stop() must not signal a number
    // the system may reuse.
    if (::waitpid(service_, &status, WNOHANG) == service_) {
      service_ = -1;
      return argv[0] + " ended at start: " + slurp(err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return argv[0] + " did not say it is ready";
}

bool DeviceStack::start_server(const std::string& config) {
  const std::string path = dir_ + "/lighttpd.conf";
  const std::string err = dir_ + "/lighttpd.err";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // lighttpd reads it.
  std::ofstream(path) << config;
  const pid_t pid = spawn_child({"lighttpd", "-D", "-f", path}, {.stderr_path = err.c_str()});
  if (pid < 0) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    // The probe connection closes at once. server_ is set only here; a failed attempt reaps its
    // own child and leaves stop() nothing to end.
    if (connect_to(port_)) {
      server_ = pid;
      return true;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // the port was taken meanwhile
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  wait_child(pid);
  return false;
}

void DeviceStack::stop() {
  for (pid_t* p : {&server_, &service_}) {
    if (*p > 0) stop_child(*p, 5000);
    *p = -1;
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    // With an error code remove_all reports failures instead of throwing, which matters because
    // the destructor calls stop().
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
  port_ = -1;
}

}  // namespace qorn::test

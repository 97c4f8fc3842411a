#include "test_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.h"

namespace qorn::test {

bool in_sandbox() {
  struct statfs fs {};
  constexpr long kTmpfsMagic = 0x01021994;
  return ::statfs("/qorn", &fs) == 0 && fs.f_type == kTmpfsMagic;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int run_in_child(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  return wait_child(pid, static_cast<int>(limit.count()));
}

char task_state(pid_t tid) {
  const std::string stat = read_file("/proc/" + std::to_string(tid) + "/stat");
  // "tid (name) S ...": the name may hold spaces and parentheses.
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

bool wait_until_asleep(pid_t tid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (task_state(tid) == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool under_emulator() {
  const char* v = std::getenv("QORN_UNDER_QEMU");
  return v && std::string(v) == "1";
}

bool fork_supported() {
  static const bool supported = [] {
    if (!under_emulator()) return true;
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(0);
    const int status = wait_bounded(pid, std::chrono::seconds(3));
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return supported;
}

std::string bin_path(const std::string& name) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  std::string dir(self, static_cast<std::size_t>(n));
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

}  // namespace qorn::test

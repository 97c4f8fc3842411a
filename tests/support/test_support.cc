/*
 * Gives tests a clean sandbox, captured output, children with a time limit and a look at task
 * states. The functions that wipe folders or IPC objects ask in_sandbox() first and refuse outside
 * it. A capture swaps a descriptor for a temporary file until take() swaps it back; run_child()
 * wraps two captures around a fork and reads them after the child has ended.
 */
#include "test_support.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.h"

namespace qorn::test {

bool in_sandbox() {
  struct statfs fs {};
  constexpr long kTmpfsMagic = 0x01021994;
  // A missing /qorn makes statfs fail and so counts as outside the sandbox.
  return ::statfs("/qorn", &fs) == 0 && fs.f_type == kTmpfsMagic;
}

namespace {

// Removes everything inside dir, not dir itself.
bool empty_folder(const std::string& dir) {
  std::error_code ec;
  // If dir cannot be opened, the iterator starts at its end, the loop is skipped and the final
  // return reports ec.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) return false;
  }
  return !ec;
}

bool is_mount_point(const char* path) {
  struct stat here {
  }, parent{};
  const std::string up = std::string(path) + "/..";
  // A mounted file system has another device number than the folder above it. A path that does not
  // exist counts as not mounted.
  return ::stat(path, &here) == 0 && ::stat(up.c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
}

}  // namespace

bool fresh_device_folders() {
  if (!in_sandbox()) {
    ADD_FAILURE() << "not inside the test sandbox: /var/www and /qorn are left alone";
    return false;
  }
  // Mounts can be stacked, and each call takes off the top one, up to 16. MNT_DETACH works even
  // while files there are open.
  for (int i = 0; i < 16 && is_mount_point("/var/www/images"); ++i) ::umount2("/var/www/images", MNT_DETACH);
  // The mount is checked again before anything is deleted, since emptying /var/www would otherwise
  // reach into what is mounted there. mkdir comes last because the emptying removes images as
  // well.
  const bool ok = !is_mount_point("/var/www/images") && empty_folder("/var/www") && empty_folder("/qorn") &&
                  ::mkdir("/var/www/images", 0755) == 0;
  if (!ok) ADD_FAILURE() << "cannot restore /var/www and /qorn";
  return ok;
}

bool remove_all_ipc() {
  if (!in_sandbox()) {
    ADD_FAILURE() << "not inside the test sandbox: the machine's IPC objects are left alone";
    return false;
  }
  bool ok = true;
  // /proc/sysvipc/<kind>: a header line, then one object a line, its id in
  // the second column.
  for (const char* kind : {"shm", "sem", "msg"}) {
    // The whole list is read before the first removal, so the table does not change under the
    // reader.
    std::istringstream lines(read_file(std::string("/proc/sysvipc/") + kind));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      long key = 0;
      int id = -1;
      if (!(fields >> key >> id)) continue;
      // The second letter tells the kinds apart: 'h' for shm, 'e' for sem, otherwise msg.
      const int rc = kind[1] == 'h'   ? ::shmctl(id, IPC_RMID, nullptr)
                     : kind[1] == 'e' ? ::semctl(id, 0, IPC_RMID)
                                      : ::msgctl(id, IPC_RMID, nullptr);
      // These two errors mean the object is already gone, which is the result wanted.
      if (rc != 0 && errno != EINVAL && errno != EIDRM) ok = false;
    }
  }
  if (!ok) ADD_FAILURE() << "an IPC object could not be removed";
  return ok;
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

namespace {

void flush_stdio(int fd) { std::fflush(fd == STDOUT_FILENO ? stdout : stderr); }

}  // namespace

StreamCapture::StreamCapture(int fd) : fd_(fd) {
  // Text buffered earlier belongs to the real stream, so it is flushed before the switch.
  flush_stdio(fd_);
  if (std::FILE* tmp = std::tmpfile()) {
    // The duplicate keeps the temporary file alive after fclose; its storage goes when the last
    // descriptor closes.
    file_ = ::dup(::fileno(tmp));
    std::fclose(tmp);
  }
  saved_ = ::dup(fd_);
  if (file_ < 0 || saved_ < 0 || ::dup2(file_, fd_) < 0) {
    ADD_FAILURE() << "cannot capture descriptor " << fd_;
    // Undoes a partial set-up: take() skips whichever descriptor is still -1.
    take();
  }
}

StreamCapture::~StreamCapture() { take(); }

std::string StreamCapture::take() {
  std::string text;
  if (saved_ >= 0) {
    // Must come before dup2, while fd_ still leads to the file; later the buffered text would
    // escape to the real stream.
    flush_stdio(fd_);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  if (file_ >= 0) {
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // The duplicates share one file offset, which the writes left at the end, so reading uses its
    // own position from 0.
    while ((n = ::pread(file_, buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    ::close(file_);
    file_ = -1;
  }
  return text;
}

std::string capture_stderr(const std::function<void()>& fn) {
  StreamCapture err(STDERR_FILENO);
  fn();
  return err.take();
}

std::string capture_stdout(const std::function<void()>& fn) {
  StreamCapture out(STDOUT_FILENO);
  fn();
  return out.take();
}

ChildRun run_child(const std::function<int()>& fn, std::chrono::milliseconds limit) {
  // Made before the fork so that the child inherits both redirections. Their flushes also empty
  // the stdio buffers, which the child would otherwise copy and print again.
  StreamCapture out(STDOUT_FILENO), err(STDERR_FILENO);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int rc = fn();
    // _exit skips stdio's own flush, so buffered output would be lost without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(rc);
  }
  ChildRun run{-1, {}, {}};
  // A failed fork leaves status at -1, the same as a child that ran out of time.
  if (pid > 0) run.status = exit_code(wait_bounded(pid, limit));
  run.out = out.take();
  run.err = err.take();
  return run;
}

int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  return wait_child(pid, static_cast<int>(limit.count()));
}

char task_state(pid_t tid) {
  const std::string stat = read_file("/proc/" + std::to_string(tid) + "/stat");
  // "tid (name) S ...": the name may hold spaces and parentheses.
  const auto paren = stat.rfind(')');
  // For "7 (a b) S 1" the last parenthesis is at 6 and the state at 8. An unreadable file gives an
  // empty string and so 0.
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
  // The static result is worked out once per process, so the wait of up to three seconds is not
  // repeated.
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
  // The + 1 keeps the slash: /b/bin/t with name x gives /b/bin/x.
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

}  // namespace qorn::test

#include "log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/copy_all.h"
#include "common/write_all.h"

namespace qorn::logging {

int ensure_log_dir() noexcept {
  struct stat st {};
  if (::stat(kLogDir, &st) == 0) return 0;
  // Another process may create it between the test and the mkdir.
  if (::mkdir(kLogDir, 0777) == 0 || errno == EEXIST) return 0;
  return -1;
}

UniqueFd open_folder(const char* dir) noexcept {
  // A handle for openat alone; O_NOFOLLOW refuses a folder name that is a
  // link (the folders above it belong to the device's set-up).
  return UniqueFd(::open(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int KeptFolder::get() noexcept {
  const std::time_t now = std::time(nullptr);
  const int fd = fd_.load();
  if (fd >= 0 && checked_.load() == now) return fd;
  struct stat st {};
  if (fd >= 0 && ::fstatat(AT_FDCWD, dir_, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      st.st_dev == dev_.load() && st.st_ino == ino_.load()) {
    checked_.store(now);
    return fd;
  }
  return renew();
}

int KeptFolder::renew() noexcept {
  UniqueFd fresh = open_folder(dir_);
  struct stat st {};
  if (!fresh || ::fstat(fresh.get(), &st) != 0) return -1;
  dev_.store(st.st_dev);
  ino_.store(st.st_ino);
  checked_.store(std::time(nullptr));
  // The handle it replaces stays open: another thread of the process may be
  // opening a file in it at this moment, and a number closed under it could
  // be reused for any other file. A log folder made anew is rare.
  const int fd = fresh.release();
  fd_.store(fd);
  return fd;
}

namespace {

// O_NOFOLLOW: a link at the name is refused, a dangling one too (no file is
// created at its target). O_NONBLOCK: a pipe or device planted at the name
// cannot hold the writer, who holds a lock every process waits for.
constexpr int kOpenFlags = O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Keeps fd only for a regular file with one name. A second name (a hard
// link) may be another user's file, which a line or a cut would reach.
UniqueFd checked(UniqueFd fd, FileInfo* info) noexcept {
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    fd.reset();
    errno = EPERM;
    return fd;
  }
  if (info) *info = {st.st_size, st.st_mtim.tv_sec};
  return fd;
}

UniqueFd open_in(int dir, const char* name, int flags, FileInfo* info) noexcept {
  // Read access too: write_line looks at the last byte already there.
  UniqueFd fd(::openat(dir, name, O_RDWR | flags, 0666));
  // A file this process may append to but not read: the line matters more
  // than the check, so append without it.
  if (!fd && errno == EACCES) fd.reset(::openat(dir, name, O_WRONLY | flags, 0666));
  return checked(std::move(fd), info);
}

}  // namespace

UniqueFd open_append(int dir, const char* name, FileInfo* info) noexcept {
  return open_in(dir, name, kOpenFlags | O_CREAT, info);
}

UniqueFd open_truncate(int dir, const char* name) noexcept {
  UniqueFd fd = open_in(dir, name, kOpenFlags | O_CREAT, nullptr);
  if (fd && ::ftruncate(fd.get(), 0) != 0) fd.reset();
  return fd;
}

namespace {

// The stamp of the last second a line was written in this thread.
// Converting and formatting the time is the largest part of a line's work
// outside the system calls, and lines of one second share it.
struct Stamp {
  std::time_t second = -1;
  char text[24] = "[] ";  // "[" + 19-character local time + "] "
  std::size_t len = 3;
};
constinit thread_local Stamp last_stamp;

const Stamp& stamp_for(std::time_t now) noexcept {
  Stamp& s = last_stamp;
  if (now != s.second) {
    struct tm local {};
    char when[20] = "";
    s.second = -1;
    if (::localtime_r(&now, &local) && std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) != 0) {
      s.second = now;
    } else {
      when[0] = '\0';  // "[] ": a line without its time rather than none
    }
    const std::size_t n = std::strlen(when);
    s.text[0] = '[';
    std::memcpy(s.text + 1, when, n);
    s.text[n + 1] = ']';
    s.text[n + 2] = ' ';
    s.len = n + 3;
  }
  return s;
}

// The last byte of an open file of the given size; a newline for an empty
// file or when it cannot be read (a write-only descriptor).
char last_byte(int fd, off_t size) noexcept {
  char last = '\n';
  if (size > 0 && ::pread(fd, &last, 1, size - 1) != 1) last = '\n';
  return last;
}

}  // namespace

LogLine::LogLine(const char* text) noexcept : body_(text ? text : ""), body_len_(std::strlen(body_)) {}

bool write_line(int fd, const LogLine& line, off_t size) noexcept {
  if (fd < 0) return false;
  char newline = '\n';
  // A writer killed mid-line leaves the file without its final newline (the
  // kernel may stop even one write at a page boundary for SIGKILL). Start on
  // a line of our own then, so that this line stays whole.
  const char last = last_byte(fd, size);
  // Taken now, under the caller's lock: a writer that waited for the lock
  // must not put an older time behind lines already written.
  const Stamp& stamp = stamp_for(std::time(nullptr));
  iovec iov[4] = {
      {&newline, last == '\n' ? 0u : 1u},
      {const_cast<char*>(stamp.text), stamp.len},
      {const_cast<char*>(line.body_), line.body_len_},
      {&newline, 1},
  };
  return write_all(fd, iov, 4);
}

void end_torn_line(int fd, off_t size) noexcept {
  if (fd < 0 || last_byte(fd, size) == '\n') return;
  char newline = '\n';
  iovec iov{&newline, 1};
  write_all(fd, &iov, 1);
}

void end_torn_line(int dir, const char* name) noexcept {
  // No O_CREAT: a missing file has no line to end.
  FileInfo info;
  UniqueFd fd = open_in(dir, name, kOpenFlags, &info);
  end_torn_line(fd.get(), info.size);
}

namespace {

// "<prefix>.<pid>.<thread id>.tmp": a name of this writer's own.
constexpr char kTempExt[] = ".tmp";

bool make_temp_name(char (&name)[kPathMax], const char* prefix) noexcept {
  const auto tid = static_cast<long>(::syscall(SYS_gettid));
  const int n =
      std::snprintf(name, sizeof name, "%s.%ld.%ld%s", prefix, static_cast<long>(::getpid()), tid, kTempExt);
  return n > 0 && static_cast<std::size_t>(n) < sizeof name;
}

// The writer of a temporary file in the folder is gone: the pid its name
// carries runs no more. The single name without a pid that earlier builds
// used ("<prefix>.tmp") was written only under the debug-log lock, which
// every caller here holds, so its writer is gone too.
bool left_by_dead_writer(const char* entry, const char* prefix) noexcept {
  const std::size_t plen = std::strlen(prefix);
  const std::size_t elen = std::strlen(entry);
  const std::size_t xlen = sizeof kTempExt - 1;
  if (elen < plen + xlen || std::strncmp(entry, prefix, plen) != 0 ||
      std::strcmp(entry + elen - xlen, kTempExt) != 0) {
    return false;
  }
  if (elen == plen + xlen) return true;  // "<prefix>.tmp"
  const char* p = entry + plen;
  if (*p++ != '.') return false;
  long pid = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9' && pid < 1L << 30) pid = pid * 10 + (*p++ - '0');
  if (p == digits || *p != '.' || pid <= 0) return false;
  // EPERM: a process of another user runs under that pid.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// unlinkat removes a name only, so nothing is ever followed from here.
void remove_leftovers(int dir, const char* prefix) noexcept {
  UniqueFd listing_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) return;
  DIR* listing = ::fdopendir(listing_fd.get());
  if (!listing) return;  // listing_fd still owns the descriptor
  listing_fd.release();  // the listing owns it now
  while (const dirent* entry = ::readdir(listing)) {
    if (left_by_dead_writer(entry->d_name, prefix)) ::unlinkat(dir, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

bool copy_into_place(int from, int dir, const char* prefix,
                     bool (*commit)(int dir, const char* tmp)) noexcept {
  char tmp[kPathMax];
  if (from < 0 || dir < 0 || !make_temp_name(tmp, prefix)) {
    commit(-1, nullptr);
    return false;
  }
  remove_leftovers(dir, prefix);
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd out(::openat(dir, tmp, kCreate, 0666));
  // Our own name, left by a killed process that had our pid: remove the
  // name (never followed) and create afresh.
  if (!out && errno == EEXIST && ::unlinkat(dir, tmp, 0) == 0) out.reset(::openat(dir, tmp, kCreate, 0666));
  const bool created = static_cast<bool>(out);
  // Synced before the rename: a power cut must not leave the new name on a
  // copy whose bytes never reached the disk.
  bool copied =
      created && ::lseek(from, 0, SEEK_SET) == 0 && copy_all(from, out.get()) && ::fsync(out.get()) == 0;
  if (out.reset() != 0) copied = false;
  if (commit(copied ? dir : -1, copied ? tmp : nullptr)) return true;
  if (created) ::unlinkat(dir, tmp, 0);
  return false;
}

int take_lock(int (*take)()) noexcept {
  int rc;
  do {
    errno = 0;
    rc = take();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace qorn::logging

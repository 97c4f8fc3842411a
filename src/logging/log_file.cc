#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

UniqueFd open_append(const char* path) noexcept {
  // Read access too: write_line looks at the last byte already there.
  UniqueFd fd(::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  // A file this process may append to but not read: the line matters more
  // than the check, so append without it.
  if (!fd && errno == EACCES) fd.reset(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  return fd;
}

UniqueFd open_truncate(const char* path) noexcept {
  return UniqueFd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

FileInfo file_info(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_size, st.st_mtim.tv_sec};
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
thread_local Stamp last_stamp;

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

}  // namespace

LogLine::LogLine(const char* text) noexcept {
  const Stamp& s = stamp_for(std::time(nullptr));
  std::memcpy(stamp_, s.text, sizeof stamp_);
  stamp_len_ = s.len;
  body_ = text ? text : "";
  body_len_ = std::strlen(body_);
}

namespace {

// The last byte of an open file of the given size; a newline for an empty
// file or when it cannot be read (a write-only descriptor).
char last_byte(int fd, off_t size) noexcept {
  char last = '\n';
  if (size > 0 && ::pread(fd, &last, 1, size - 1) != 1) last = '\n';
  return last;
}

char last_byte(int fd) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? last_byte(fd, st.st_size) : '\n';
}

}  // namespace

bool write_line(int fd, const LogLine& line) noexcept {
  if (fd < 0) return false;
  return write_line(fd, line, file_info(fd).size);
}

bool write_line(int fd, const LogLine& line, off_t size) noexcept {
  if (fd < 0) return false;
  char newline = '\n';
  // A writer killed mid-line leaves the file without its final newline (the
  // kernel may stop even one write at a page boundary for SIGKILL). Start on
  // a line of our own then, so that this line stays whole.
  const char last = last_byte(fd, size);
  iovec iov[4] = {
      {&newline, last == '\n' ? 0u : 1u},
      {const_cast<char*>(line.stamp_), line.stamp_len_},
      {const_cast<char*>(line.body_), line.body_len_},
      {&newline, 1},
  };
  return write_all(fd, iov, 4);
}

void end_torn_line(const char* path) noexcept {
  // No O_CREAT: a missing file has no line to end.
  UniqueFd fd(::open(path, O_RDWR | O_APPEND | O_CLOEXEC));
  if (!fd || last_byte(fd.get()) == '\n') return;
  char newline = '\n';
  iovec iov{&newline, 1};
  write_all(fd.get(), &iov, 1);
}

bool copy_into_place(const char* from, const char* to, const char* tmp) noexcept {
  UniqueFd in(::open(from, O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  // A copy left behind by a writer killed mid-copy is simply cut anew.
  UniqueFd out = open_truncate(tmp);
  if (!out) return false;
  // Synced before the rename: a power cut must not leave the new name on a
  // copy whose bytes never reached the disk.
  const bool copied = copy_all(in.get(), out.get()) && ::fsync(out.get()) == 0;
  if (out.reset() == 0 && copied && ::rename(tmp, to) == 0) return true;
  ::unlink(tmp);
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

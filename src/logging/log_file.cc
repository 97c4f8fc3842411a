#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  return UniqueFd(::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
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

// Writes all of iov; a short write (full disk, signal) goes on with the rest.
bool write_all(int fd, iovec* iov, int count) noexcept {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

namespace {

// The local time of the last second a line was written in this thread.
// Converting and formatting the time is the largest part of a line's work
// outside the system calls, and lines of one second share it.
struct TimeText {
  std::time_t second = -1;
  char text[20] = "";
};
thread_local TimeText last_time;

const char* local_time_text(std::time_t now) noexcept {
  if (now != last_time.second) {
    struct tm local {};
    last_time.text[0] = '\0';
    last_time.second = -1;
    if (::localtime_r(&now, &local) &&
        std::strftime(last_time.text, sizeof last_time.text, "%Y-%m-%d %H:%M:%S", &local) != 0) {
      last_time.second = now;
    }
  }
  return last_time.text;
}

}  // namespace

bool write_line(int fd, const char* text) noexcept {
  if (fd < 0) return false;
  // "[" + 19-character time + "] "
  char stamp[24] = "[";
  const char* when = local_time_text(std::time(nullptr));
  std::size_t len = 1 + std::strlen(when);
  std::memcpy(stamp + 1, when, len - 1);
  stamp[len++] = ']';
  stamp[len++] = ' ';

  char newline = '\n';
  const char* body = text ? text : "";
  // A writer killed mid-line leaves the file without its final newline (the
  // kernel may stop even one write at a page boundary for SIGKILL). Start on
  // a line of our own then, so that this line stays whole.
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  iovec iov[4] = {
      {&newline, last == '\n' ? 0u : 1u},
      {stamp, len},
      {const_cast<char*>(body), std::strlen(body)},
      {&newline, 1},
  };
  return write_all(fd, iov, 4);
}

bool copy_file(const char* from, const char* to) noexcept {
  UniqueFd in(::open(from, O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  UniqueFd out = open_truncate(to);
  if (!out) return false;
  bool use_copy_range = true;
  char buf[65536];
  for (;;) {
    ssize_t n = -1;
    if (use_copy_range) {
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        use_copy_range = false;  // not supported between these files: plain copy
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      continue;
    }
    n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    iovec iov{buf, static_cast<std::size_t>(n)};
    if (!write_all(out.get(), &iov, 1)) return false;
  }
  return out.reset() == 0;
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

// Writes everything it is given: a short write (full pipe, signal, a file
// near its quota) goes on with the rest. Header-only and libc-only.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace qorn {

// Writes all of iov[0..count); iov is used up as it goes. False on an error
// or when the descriptor takes no more bytes.
inline bool write_all(int fd, iovec* iov, int count) noexcept {
  for (;;) {
    while (count > 0 && iov->iov_len == 0) {
      ++iov;
      --count;
    }
    if (count == 0) return true;
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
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
}

inline bool write_all(int fd, const void* data, std::size_t size) noexcept {
  iovec one{const_cast<void*>(data), size};
  return write_all(fd, &one, 1);
}

}  // namespace qorn

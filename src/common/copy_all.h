// Copies a file's bytes to another descriptor from both current offsets:
// in the kernel where it can (copy_file_range), through a buffer where it
// cannot (another file system, a file type it does not take). Header-only
// and libc-only.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "common/write_all.h"

namespace qorn {

// Copies all of in to out; false on the first error of either side.
inline bool copy_all(int in, int out) noexcept {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    break;  // not between these two files: copy through a buffer
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(out, buf, static_cast<std::size_t>(n))) return false;
  }
}

}  // namespace qorn

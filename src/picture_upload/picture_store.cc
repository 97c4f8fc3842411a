#include "picture_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/unique_fd.h"

namespace qorn::upload {
namespace {

constexpr mode_t kNewFileMode = 0644;

bool write_all(int fd, std::span<const unsigned char> bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename itself durable. The new picture is already in place
// when this runs, so its failure cannot be undone and is not reported.
void sync_parent_dir(const std::string& path) noexcept {
  const std::string dir = path.substr(0, path.rfind('/'));
  UniqueFd fd(::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

bool replace_file(const char* path, std::span<const unsigned char> bytes) noexcept {
  try {
    const std::string target = path;
    // One responder process serves one request at a time, so a fixed name
    // is enough; a leftover from a crash is simply truncated and reused.
    const std::string slash = target.substr(0, target.rfind('/') + 1);
    const std::string temp = slash + "." + target.substr(slash.size()) + ".part";

    mode_t mode = kNewFileMode;
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    const bool written = ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), bytes) &&
                         ::fsync(fd.get()) == 0 && fd.reset() == 0 &&
                         ::rename(temp.c_str(), target.c_str()) == 0;
    if (!written) {
      fd.reset();
      ::unlink(temp.c_str());
      return false;
    }
    sync_parent_dir(target);
    return true;
  } catch (...) {
    // Only the path strings allocate; without memory nothing was written.
    return false;
  }
}

}  // namespace qorn::upload

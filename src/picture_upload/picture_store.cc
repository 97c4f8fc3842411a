#include "picture_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/copy_all.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace qorn::upload {
namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kPermissionBits = 0777;
// Every picture name that shares a folder; a leftover of either is removed.
constexpr std::string_view kPictureNames[] = {"CustomImage.jpg", "CustomImage.bmp"};
constexpr char kUniquePart[] = ".XXXXXX";  // filled in by mkostemps

// ".<picture>.XXXXXX.part" with any six characters in the unique part, and
// ".<picture>.part", the single name that earlier builds used.
bool is_picture_temp(std::string_view entry) noexcept {
  const std::string_view suffix = kTempSuffix;
  for (std::string_view picture : kPictureNames) {
    if (entry.size() < 1 + picture.size() + suffix.size() || entry[0] != '.' ||
        entry.substr(1, picture.size()) != picture || !entry.ends_with(suffix)) {
      continue;
    }
    const std::string_view middle =
        entry.substr(1 + picture.size(), entry.size() - 1 - picture.size() - suffix.size());
    if (middle.empty() || (middle.size() == sizeof kUniquePart - 1 && middle[0] == '.')) return true;
  }
  return false;
}

// A writer killed between creating its temporary file and the rename leaves
// the file behind; the next writer in the folder removes it. unlink removes
// a name only, so nothing is ever followed from here.
void remove_leftovers(const std::string& dir) noexcept {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  DIR* listing = ::fdopendir(::dup(dir_fd.get()));
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_picture_temp(entry->d_name)) ::unlinkat(dir_fd.get(), entry->d_name, 0);
  }
  ::closedir(listing);
}

// Makes the rename itself durable. The new picture is already in place
// when this runs, so its failure cannot be undone and is not reported.
void sync_dir(const std::string& dir) noexcept {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// The one way a picture file is written: fill a new temporary file, sync
// it, rename it over path, sync the folder.
template <typename Fill>
bool replace_with(const char* path, Fill&& fill) noexcept {
  try {
    const std::string target = path;
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    remove_leftovers(dir);

    // Exclusive creation under a fresh name: nothing planted in advance,
    // no link and no earlier file, can become the picture.
    std::string temp = target.substr(0, target.size() - name.size()) + "." + name + kUniquePart + kTempSuffix;
    UniqueFd fd(::mkostemps(temp.data(), sizeof kTempSuffix - 1, O_CLOEXEC));
    if (!fd) return false;

    // The old picture's permission bits pass on (as an in-place rewrite
    // would keep them), but only from a regular file and never the set-id
    // or sticky bits: a link's target or a device lends the file nothing.
    struct stat old {};
    const bool had_file = ::lstat(target.c_str(), &old) == 0;
    const mode_t mode = had_file && S_ISREG(old.st_mode) ? old.st_mode & kPermissionBits : kNewFileMode;

    bool done = ::fchmod(fd.get(), mode) == 0 && fill(fd.get()) && ::fsync(fd.get()) == 0 && fd.reset() == 0;
    // rename cannot replace a folder; an empty one is taken away first, a
    // full one makes the store fail.
    if (done && had_file && S_ISDIR(old.st_mode)) ::rmdir(target.c_str());
    done = done && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!done) {
      fd.reset();
      ::unlink(temp.c_str());
      return false;
    }
    sync_dir(dir);
    return true;
  } catch (...) {
    // Only the path strings allocate; without memory nothing was written.
    return false;
  }
}

}  // namespace

bool replace_file(const char* path, std::span<const unsigned char> bytes) noexcept {
  return replace_with(path, [bytes](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

bool replace_file_from(const char* path, const char* source) noexcept {
  // O_NONBLOCK: a FIFO put in the source's place must not hang the open.
  UniqueFd in(::open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return replace_with(path, [&in](int fd) { return copy_all(in.get(), fd); });
}

}  // namespace qorn::upload

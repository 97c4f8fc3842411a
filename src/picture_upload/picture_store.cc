#include "picture_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

// Whether a leftover candidate may go: anything but a regular file (a link,
// a FIFO: no writer makes those), or a regular file that no live writer
// holds. A writer holds an exclusive flock on its temporary file from its
// creation to the rename, and the kernel drops the lock when the writer
// dies, so a lock we can take means a dead writer.
bool nobody_writes(int dir_fd, const char* name) noexcept {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  // O_NONBLOCK: the name may have become a FIFO since the look.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ELOOP;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// A writer killed between creating its temporary file and the rename leaves
// the file behind; the next writer in the folder removes it, and leaves a
// live writer's alone. unlink removes a name only, so nothing is ever
// followed from here.
void remove_leftovers(const std::string& dir) noexcept {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  UniqueFd listing_fd(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing_fd) return;
  DIR* listing = ::fdopendir(listing_fd.get());
  if (!listing) return;  // listing_fd still owns the descriptor
  listing_fd.release();  // closedir closes it
  while (const dirent* entry = ::readdir(listing)) {
    if (is_picture_temp(entry->d_name) && nobody_writes(dir_fd.get(), entry->d_name)) {
      ::unlinkat(dir_fd.get(), entry->d_name, 0);
    }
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
bool replace_with(const char* path, Fill&& fill, UniqueFd* written = nullptr) noexcept {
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
    // Held until the rename: the file is then a live writer's, which
    // another writer's clean-up leaves alone.
    ::flock(fd.get(), LOCK_EX | LOCK_NB);

    // The old picture's permission bits pass on (as an in-place rewrite
    // would keep them), but only from a regular file of our own user and
    // never the set-id or sticky bits: a link's target, a device or a file
    // that another user put there lends the file nothing.
    struct stat old {};
    const bool had_file = ::lstat(target.c_str(), &old) == 0;
    const bool own_file = had_file && S_ISREG(old.st_mode) && old.st_uid == ::geteuid();
    const mode_t mode = own_file ? old.st_mode & kPermissionBits : kNewFileMode;

    bool done = ::fchmod(fd.get(), mode) == 0 && fill(fd.get()) && ::fsync(fd.get()) == 0;
    if (done && written) {
      *written = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      done = static_cast<bool>(*written);
    }
    done = done && fd.reset() == 0;
    // rename cannot replace a folder; an empty one is taken away first, a
    // full one makes the store fail.
    if (done && had_file && S_ISDIR(old.st_mode)) ::rmdir(target.c_str());
    done = done && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!done) {
      fd.reset();
      if (written) written->reset();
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

bool replace_file(const char* path, std::span<const unsigned char> bytes, UniqueFd* written) noexcept {
  return replace_with(
      path, [bytes](int fd) { return write_all(fd, bytes.data(), bytes.size()); }, written);
}

bool replace_file_from(const char* path, const char* source) noexcept {
  // O_NONBLOCK: a FIFO put in the source's place must not hang the open.
  UniqueFd in(::open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return replace_with(path, [&in](int fd) { return copy_all(in.get(), fd); });
}

bool replace_file_from(const char* path, int source) noexcept {
  if (::lseek(source, 0, SEEK_SET) != 0) return false;
  return replace_with(path, [source](int fd) { return copy_all(source, fd); });
}

namespace {
// The descriptors of the pictures last stored, one per picture name.
UniqueFd g_stored_jpeg;
UniqueFd g_stored_bmp;
UniqueFd* stored_slot(const char* path) noexcept {
  const std::string_view p = path;
  if (p == kJpegPath) return &g_stored_jpeg;
  if (p == kBmpPath) return &g_stored_bmp;
  return nullptr;
}
}  // namespace

void keep_stored(const char* path, UniqueFd written) noexcept {
  if (UniqueFd* slot = stored_slot(path)) *slot = std::move(written);
}

UniqueFd take_stored(const char* path) noexcept {
  UniqueFd* slot = stored_slot(path);
  return slot ? std::move(*slot) : UniqueFd();
}

}  // namespace qorn::upload

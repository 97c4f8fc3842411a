#include "picture_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/copy_all.h"
#include "common/shared_folder.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "picture_check.h"
#include "picture_upload.h"

namespace qorn::upload {
namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kPermissionBits = 0777;
// The most a file of another user lends: nobody gets write access through
// it, and a private file stays private.
constexpr mode_t kOthersFileBits = 0644;
// Every picture name that shares a folder; a leftover of either is removed.
constexpr std::string_view kPictureNames[] = {"CustomImage.jpg", "CustomImage.bmp"};
constexpr std::size_t kUniqueLength = 6;  // the XXXXXX of a temporary name
constexpr char kUniqueAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names taken already (by a leftover, or planted) are skipped; this many
// in a row means something fills the folder on purpose.
constexpr int kTempAttempts = 100;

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
    if (middle.empty() || (middle.size() == 1 + kUniqueLength && middle[0] == '.')) return true;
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
void remove_leftovers(int dir_fd) noexcept {
  // A listing of its own, of the same folder: "." of the handle is no name
  // that anyone can replace.
  UniqueFd listing_fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) return;
  DIR* listing = ::fdopendir(listing_fd.get());
  if (!listing) return;  // listing_fd still owns the descriptor
  listing_fd.release();  // closedir closes it
  while (const dirent* entry = ::readdir(listing)) {
    if (is_picture_temp(entry->d_name) && nobody_writes(dir_fd, entry->d_name)) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

// Tells apart names drawn within one clock tick when there is no random
// source yet.
std::uint64_t g_unique_counter = 0;

// Six characters for a temporary name, from the kernel's random source;
// early in boot, before it is ready, from the clock and the pid. The
// exclusive creation is what protects the file: a name that someone guessed
// and took is skipped.
void fill_unique(char (&unique)[kUniqueLength + 1]) noexcept {
  unsigned char bytes[kUniqueLength];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t mix =
        static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
        (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++g_unique_counter * 0x9E3779B97F4A7C15u);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = (mix >> 8) | (mix << 56);
    }
  }
  for (std::size_t i = 0; i < kUniqueLength; ++i) {
    unique[i] = kUniqueAlphabet[bytes[i] % (sizeof kUniqueAlphabet - 1)];
  }
  unique[kUniqueLength] = '\0';
}

// Creates ".<name>.XXXXXX.part" in the folder, exclusively and without
// following anything: nothing planted in advance, no link and no earlier
// file, can become the picture. Its name goes to temp.
UniqueFd create_temp(int dir_fd, const char* name, char (&temp)[NAME_MAX + 1]) noexcept {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    char unique[kUniqueLength + 1];
    fill_unique(unique);
    const int n = std::snprintf(temp, sizeof temp, ".%s.%s%s", name, unique, kTempSuffix);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp) {
      errno = ENAMETOOLONG;
      return UniqueFd();
    }
    UniqueFd fd(::openat(dir_fd, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

// The bits a new picture takes from what stood at its name, as an in-place
// rewrite would keep them: only from a regular file, never the set-id or
// sticky bits, and from another user's file no write access for anyone
// and nothing more open than that file was.
mode_t inherited_mode(bool had_file, const struct stat& old) noexcept {
  if (!had_file || !S_ISREG(old.st_mode)) return kNewFileMode;
  const mode_t bits = old.st_mode & kPermissionBits;
  return old.st_uid == ::geteuid() ? bits : bits & kOthersFileBits;
}

// A path's folder, opened under the shared-folder rule, and its last name.
// The name points into path.
struct FolderAndName {
  UniqueFd folder;
  const char* name = nullptr;
};

FolderAndName open_folder_of(const char* path) noexcept {
  FolderAndName out;
  const char* slash = std::strrchr(path, '/');
  out.name = slash ? slash + 1 : path;
  if (*out.name == '\0') {
    errno = EISDIR;
    return out;
  }
  char folder[PATH_MAX] = ".";
  if (slash) {
    // "/name": the root folder.
    const std::size_t n = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (n >= sizeof folder) {
      errno = ENAMETOOLONG;
      return out;
    }
    std::memcpy(folder, path, n);
    folder[n] = '\0';
  }
  // Read access: the folder is listed and synced through this handle too.
  out.folder = open_shared_folder(folder, O_RDONLY);
  return out;
}

// The owner and group a new picture takes from what stood at its name, as
// an in-place rewrite would keep them: only from a regular file with one
// name (a second name could be any file's). Only root can give a file away;
// any other writer keeps its own, as its in-place write would have failed.
void inherit_owner(int fd, bool had_file, const struct stat& old) noexcept {
  if (!had_file || !S_ISREG(old.st_mode) || old.st_nlink != 1) return;
  if (old.st_uid == ::geteuid() && old.st_gid == ::getegid()) return;
  [[maybe_unused]] const int given = ::fchown(fd, old.st_uid, old.st_gid);
}

// The one way a picture file is written: fill a new temporary file, sync
// it, rename it over the name, sync the folder; all in the one folder. The
// new file's bits are also kept within source_bits.
template <typename Fill>
bool replace_with(const char* path, Fill&& fill, StoredPicture* stored = nullptr,
                  mode_t source_bits = kPermissionBits) noexcept {
  FolderAndName at = open_folder_of(path);
  if (!at.folder) return false;
  const int dir = at.folder.get();
  remove_leftovers(dir);

  char temp[NAME_MAX + 1];
  UniqueFd fd = create_temp(dir, at.name, temp);
  if (!fd) return false;
  // Held until the rename: the file is then a live writer's, which
  // another writer's clean-up leaves alone.
  ::flock(fd.get(), LOCK_EX | LOCK_NB);

  struct stat old {};
  const bool had_file = ::fstatat(dir, at.name, &old, AT_SYMLINK_NOFOLLOW) == 0;
  // Filled while only we may open it (0600, ours); given its owner and bits
  // once whole, so that a new owner never sees it half-written.
  bool done = fill(fd.get());
  if (done) inherit_owner(fd.get(), had_file, old);
  done =
      done && ::fchmod(fd.get(), inherited_mode(had_file, old) & source_bits) == 0 && ::fsync(fd.get()) == 0;
  UniqueFd written;
  if (done && stored) {
    written = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    done = static_cast<bool>(written);
  }
  done = done && fd.reset() == 0;
  // rename cannot replace a folder; an empty one is taken away first, a
  // full one makes the store fail.
  if (done && had_file && S_ISDIR(old.st_mode)) ::unlinkat(dir, at.name, AT_REMOVEDIR);
  done = done && ::renameat(dir, temp, dir, at.name) == 0;
  if (!done) {
    fd.reset();
    ::unlinkat(dir, temp, 0);
    return false;
  }
  // Makes the rename itself durable. The new picture is already in place,
  // so a failure here cannot be undone and is not reported.
  ::fsync(dir);
  if (stored) {
    stored->folder = std::move(at.folder);
    stored->file = std::move(written);
  }
  return true;
}

// The regular file at name in dir, not followed when it is a link.
// O_NONBLOCK: a FIFO put at the name must not hang the open.
UniqueFd open_regular_at(int dir, const char* name, struct stat* st) noexcept {
  UniqueFd in(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in || ::fstat(in.get(), st) != 0 || !S_ISREG(st->st_mode)) return UniqueFd();
  return in;
}

}  // namespace

bool replace_file(const char* path, std::span<const unsigned char> bytes, StoredPicture* stored) noexcept {
  return replace_with(
      path, [bytes](int fd) { return write_all(fd, bytes.data(), bytes.size()); }, stored);
}

bool replace_file_from(const char* path, const char* source) noexcept {
  const FolderAndName at = open_folder_of(source);
  if (!at.folder) return false;
  struct stat st {};
  const UniqueFd in = open_regular_at(at.folder.get(), at.name, &st);
  if (!in) return false;
  return replace_with(
      path, [&in](int fd) { return copy_all(in.get(), fd); }, nullptr, st.st_mode & kPermissionBits);
}

bool replace_file_from(const char* path, int source) noexcept {
  struct stat st {};
  if (::fstat(source, &st) != 0 || ::lseek(source, 0, SEEK_SET) != 0) return false;
  return replace_with(
      path, [source](int fd) { return copy_all(source, fd); }, nullptr, st.st_mode & kPermissionBits);
}

bool replace_file_from_picture(const char* path, int source, int type) noexcept {
  struct stat st {};
  if (::fstat(source, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kLargestPicture) ||
      ::lseek(source, 0, SEEK_SET) != 0) {
    return false;
  }
  // Each chunk is judged before it is written, and what is judged is what
  // is written: a file changed while it is read is copied as read, or not
  // at all.
  auto checked_copy = [source, type](int fd) {
    PictureFileCheck check(type);
    unsigned char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(source, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return check.passed();
      const std::span<const unsigned char> chunk(buffer, static_cast<std::size_t>(n));
      if (!check.feed(chunk) || !write_all(fd, chunk.data(), chunk.size())) return false;
    }
  };
  return replace_with(path, checked_copy, nullptr, st.st_mode & kPermissionBits);
}

namespace {
// The pictures last stored, one per picture name.
StoredPicture g_stored_jpeg;
StoredPicture g_stored_bmp;
StoredPicture* stored_slot(const char* path) noexcept {
  const std::string_view p = path;
  if (p == kJpegPath) return &g_stored_jpeg;
  if (p == kBmpPath) return &g_stored_bmp;
  return nullptr;
}
}  // namespace

void keep_stored(const char* path, StoredPicture stored) noexcept {
  if (StoredPicture* slot = stored_slot(path)) *slot = std::move(stored);
}

StoredPicture take_stored(const char* path) noexcept {
  StoredPicture* slot = stored_slot(path);
  return slot ? std::move(*slot) : StoredPicture();
}

bool copy_to_persistent(const char* stored, const char* persistent, bool answered) noexcept {
  const StoredPicture kept = take_stored(stored);
  if (!kept.file) return replace_file_from(persistent, stored);
  const int type = std::string_view(stored) == kBmpPath ? QORN_PICTURE_BMP : QORN_PICTURE_JPEG;
  struct stat written {};
  if (::fstat(kept.file.get(), &written) != 0) return false;
  if (answered) {
    // The picture service had its turn: what it left at the name is taken
    // when it is a picture an upload could have stored there.
    const char* slash = std::strrchr(stored, '/');
    const char* name = slash ? slash + 1 : stored;
    struct stat st {};
    const UniqueFd at_name = open_regular_at(kept.folder.get(), name, &st);
    const bool same = at_name && st.st_dev == written.st_dev && st.st_ino == written.st_ino;
    if (at_name && !same && st.st_nlink == 1 && replace_file_from_picture(persistent, at_name.get(), type)) {
      return true;
    }
  }
  // The file this process wrote, judged again as it is read: an owner it
  // took from the file it replaced may have written to it since.
  return replace_file_from_picture(persistent, kept.file.get(), type);
}

}  // namespace qorn::upload

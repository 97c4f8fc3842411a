// Opening folders and files that several users of the device share.
//
// Members of the device's groups may write /var/www, its elog and images
// folders and /qorn, so any name there may be replaced by a link. The
// device's set-up may also put a folder on another partition through a link
// of its own (/var/www/elog -> /data/elog). A link is therefore followed
// only when root or this process's user made it, and only in a folder that
// root or this process's user owns. Anyone else's link, and any link in
// anyone else's folder, is refused with EACCES.
//
// Unlike the kernel's protected-links rule for sticky folders, the owner of
// the folder lends nothing: a member may make a folder of its own under a
// shared name (move the old one aside, mkdir anew), and root trusts no
// member. Nor does a folder of a member hold a trusted link: root's own link
// can be moved into it, pointing wherever root once pointed it.
//
// The link that is judged is the link that is followed: it is opened
// itself (O_PATH | O_NOFOLLOW), its owner taken from that descriptor and
// its target read through it, so a member who swaps the link after the
// check changes nothing. A path is walked one name at a time from a handle,
// and each step of the walk is taken relative to the handle of the step
// before, so no name is ever resolved twice.
//
// Nothing here allocates; errno is set on every failure.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "common/unique_fd.h"

namespace qorn {

// How many links one walk may follow, as the kernel's own limit.
inline constexpr int kMaxFollowedLinks = 40;

// The rule: whether a link owned by link_owner, standing in a folder owned
// by folder_owner, may be followed.
inline bool may_follow_link(uid_t link_owner, uid_t folder_owner) noexcept {
  const uid_t self = ::geteuid();
  return (link_owner == 0 || link_owner == self) && (folder_owner == 0 || folder_owner == self);
}

namespace shared_folder_detail {

// Reads the target of the link open (O_PATH) on link_fd, when the folder
// dir may lend it (see may_follow_link). False with errno set otherwise.
inline bool trusted_target(int dir, int link_fd, char (&target)[PATH_MAX]) noexcept {
  struct stat link {};
  struct stat folder {};
  if (::fstat(link_fd, &link) != 0 || ::fstat(dir, &folder) != 0) return false;
  if (!S_ISLNK(link.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (!may_follow_link(link.st_uid, folder.st_uid)) {
    errno = EACCES;
    return false;
  }
  const ssize_t n = ::readlinkat(link_fd, "", target, sizeof target - 1);
  if (n <= 0) {
    if (n == 0) errno = ENOENT;
    return false;
  }
  target[n] = '\0';
  return true;
}

inline UniqueFd walk(int start, const char* path, int* links_left) noexcept;

// One step of a walk: the folder called name in dir, following a link at
// the name under the rule above.
inline UniqueFd step(int dir, const char* name, int* links_left) noexcept {
  UniqueFd next(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!next) return next;
  struct stat st {};
  if (::fstat(next.get(), &st) != 0) return UniqueFd();
  if (S_ISDIR(st.st_mode)) return next;
  if (!S_ISLNK(st.st_mode)) {
    errno = ENOTDIR;
    return UniqueFd();
  }
  if (--*links_left < 0) {
    errno = ELOOP;
    return UniqueFd();
  }
  char target[PATH_MAX];
  if (!trusted_target(dir, next.get(), target)) return UniqueFd();
  // A relative target is resolved from the folder that holds the link.
  return walk(dir, target, links_left);
}

// Walks path (absolute, or relative to start) to a folder, one name at a
// time. Returns an O_PATH handle on the folder.
inline UniqueFd walk(int start, const char* path, int* links_left) noexcept {
  UniqueFd cur(path[0] == '/' ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                              : ::fcntl(start, F_DUPFD_CLOEXEC, 0));
  if (!cur) return cur;
  const char* p = path;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char* end = p;
    while (*end != '\0' && *end != '/') ++end;
    const std::size_t len = static_cast<std::size_t>(end - p);
    if (len == 0) break;
    if (len > NAME_MAX) {
      errno = ENAMETOOLONG;
      return UniqueFd();
    }
    if (!(len == 1 && p[0] == '.')) {
      char name[NAME_MAX + 1];
      std::memcpy(name, p, len);
      name[len] = '\0';
      UniqueFd next = step(cur.get(), name, links_left);
      if (!next) return next;
      cur = std::move(next);
    }
    p = end;
  }
  return cur;
}

}  // namespace shared_folder_detail

// A handle on the folder at path, reached under the rule above, opened
// with flags (O_PATH for a handle to open files in; O_RDONLY to list it or
// fsync it). Invalid with errno set when a name on the way is missing
// (ENOENT), is no folder (ENOTDIR) or is a link nobody trusts (EACCES).
inline UniqueFd open_shared_folder(const char* path, int flags = O_PATH) noexcept {
  int links_left = kMaxFollowedLinks;
  UniqueFd dir = shared_folder_detail::walk(AT_FDCWD, path, &links_left);
  if (!dir || flags == O_PATH) return dir;
  return UniqueFd(::openat(dir.get(), ".", flags | O_DIRECTORY | O_CLOEXEC));
}

// openat(dir, name, flags, mode) for a file in a shared folder: name must
// not contain '/'. A link at the name is followed under the rule above (a
// trusted link's target is opened the same way, with O_NOFOLLOW at its own
// last name); anything else at the name is opened as openat would open it
// with O_NOFOLLOW. flags must hold O_NOFOLLOW. Costs nothing over openat
// unless the name is a link.
inline int open_shared_file_at(int dir, const char* name, int flags, mode_t mode = 0) noexcept {
  int fd = ::openat(dir, name, flags, mode);
  if (fd >= 0 || errno != ELOOP) return fd;
  UniqueFd folder(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!folder) return -1;
  char current[NAME_MAX + 1];
  if (std::strlen(name) > NAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strcpy(current, name);
  for (int links_left = kMaxFollowedLinks; links_left > 0;) {
    UniqueFd link(::openat(folder.get(), current, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link) return -1;
    char target[PATH_MAX];
    --links_left;
    if (!shared_folder_detail::trusted_target(folder.get(), link.get(), target)) {
      // ENOTDIR from the check: the name is no link any more (replaced
      // since the first open), so open it as it stands now.
      if (errno != ENOTDIR) return -1;
      return ::openat(folder.get(), current, flags, mode);
    }
    // The target's folder is walked under the rule, its last name opened
    // in that folder: a further link there is judged by the next round.
    const char* slash = std::strrchr(target, '/');
    const char* last = slash ? slash + 1 : target;
    if (*last == '\0' || std::strlen(last) > NAME_MAX) {
      errno = *last == '\0' ? EISDIR : ENAMETOOLONG;
      return -1;
    }
    if (slash) {
      // "/x": the root folder; "a/b/x": a/b from the link's folder.
      char head[PATH_MAX];
      const std::size_t n = slash == target ? 1 : static_cast<std::size_t>(slash - target);
      std::memcpy(head, target, n);
      head[n] = '\0';
      UniqueFd next = shared_folder_detail::walk(folder.get(), head, &links_left);
      if (!next) return -1;
      folder = std::move(next);
    }
    std::strcpy(current, last);
    fd = ::openat(folder.get(), current, flags, mode);
    if (fd >= 0 || errno != ELOOP) return fd;
  }
  errno = ELOOP;
  return -1;
}

}  // namespace qorn

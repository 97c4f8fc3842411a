#include "log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/shared_folder.h"
#include "common/write_all.h"

namespace qorn::logging {

int ensure_log_dir() noexcept {
  struct stat st {};
  // A test of the name only: nothing is opened or made through it.
  if (::stat(kLogDir, &st) == 0) return 0;
  // Made inside the /var/www that the rule lets us reach, never through a
  // link of a member at /var/www.
  const UniqueFd www = open_folder(kWwwDir);
  if (!www) return -1;
  // Another process may create it between the test and the mkdir; a name
  // there that is no folder (a link the rule refuses) counts the same.
  if (::mkdirat(www.get(), kLogDirName, 0777) == 0 || errno == EEXIST) return 0;
  return -1;
}

UniqueFd open_folder(const char* dir) noexcept { return open_shared_folder(dir, O_PATH); }

int KeptFolder::get() noexcept {
  const int fd = fd_.load();
  if (fd >= 0 && checked_.load() == std::time(nullptr)) return fd;
  return renew();
}

// Held by the one thread that decides over a KeptFolder's number. It never
// waits in the kernel, and what it guards makes no call that can block, so
// others only yield for a moment. A fork copies the mark of a thread that
// does not come along: that mark is taken over.
class RenewGuard {
 public:
  explicit RenewGuard(std::atomic<pid_t>& busy) noexcept
      : busy_(busy), self_(static_cast<pid_t>(::syscall(SYS_gettid))) {
    for (pid_t holder = 0; !busy_.compare_exchange_weak(holder, self_); holder = 0) {
      if (holder != 0 && ::syscall(SYS_tgkill, ::getpid(), holder, 0) != 0 && errno == ESRCH &&
          busy_.compare_exchange_strong(holder, self_)) {
        return;
      }
      ::sched_yield();
    }
  }
  ~RenewGuard() { busy_.store(0); }
  RenewGuard(const RenewGuard&) = delete;
  RenewGuard& operator=(const RenewGuard&) = delete;

 private:
  std::atomic<pid_t>& busy_;
  pid_t self_;
};

namespace {

// Whether fd is a handle of the kind KeptFolder keeps (O_PATH, a folder).
bool is_kept_kind(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_PATH) != 0;
}

}  // namespace

bool KeptFolder::still_ours(int fd, const struct stat& held) const noexcept {
  return S_ISDIR(held.st_mode) && held.st_dev == dev_ && held.st_ino == ino_ && is_kept_kind(fd);
}

void KeptFolder::record(int fd, const struct stat& st) noexcept {
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  fd_.store(fd);
}

int KeptFolder::renew() noexcept {
  const std::time_t now = std::time(nullptr);
  UniqueFd fresh = open_folder(dir_);
  struct stat walked {};
  if (!fresh || ::fstat(fresh.get(), &walked) != 0) return -1;
  const RenewGuard guard(busy_);
  const int kept = fd_.load();
  if (kept >= 0 && kept == fresh.get()) {
    // The kept number was closed behind our back (by a program closing its
    // descriptors) and the walk got it back: it is ours afresh. Closing
    // `fresh` would close the number kept.
    record(fresh.release(), walked);
    checked_.store(now);
    return kept;
  }
  struct stat held {};
  const bool ours = kept >= 0 && ::fstat(kept, &held) == 0 && still_ours(kept, held);
  // Still the folder the path leads to: keep it. A folder removed since
  // (no links left) is never the one the path leads to, even where its
  // inode number has been given to a new one.
  if (ours && held.st_dev == walked.st_dev && held.st_ino == walked.st_ino && held.st_nlink > 0) {
    checked_.store(now);
    return kept;
  }
  if (ours) {
    // dup3 points the kept number at the new folder in one step, and the
    // fresh number closes with `fresh`: nothing leaks, and no number that
    // another thread may be opening a file in is ever closed and reused.
    if (::dup3(fresh.get(), kept, O_CLOEXEC) != kept) return -1;
    record(kept, walked);
    checked_.store(now);
    return kept;
  }
  // The first handle, or the number is someone else's now: leave that
  // number alone and keep the fresh one under its own.
  const int fd = fresh.release();
  record(fd, walked);
  checked_.store(now);
  return fd;
}

bool entry_exists(int dir, const char* name) noexcept {
  if (dir < 0) return false;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  struct stat folder {};
  if (::fstat(dir, &folder) != 0 || !may_follow_link(st.st_uid, folder.st_uid)) return true;
  // Trusted: the name stands for its target, as for a peer that opens it
  // (a test of existence only, nothing is opened through it).
  return ::fstatat(dir, name, &st, 0) == 0;
}

namespace {

// O_NOFOLLOW: the open never follows a link at the name by itself;
// open_shared_file_at judges it under the link rule, and anyone else's link,
// dangling or not, creates and reaches nothing. O_NONBLOCK: a pipe or
// device planted at the name cannot hold the writer, who holds a lock every
// process waits for.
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
  UniqueFd fd(open_shared_file_at(dir, name, O_RDWR | flags, 0666));
  // A file this process may append to but not read: the line matters more
  // than the check, so append without it. (EACCES from a refused link
  // refuses this open the same way.)
  if (!fd && errno == EACCES) fd.reset(open_shared_file_at(dir, name, O_WRONLY | flags, 0666));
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

// Copies [begin, end) of in to the same place in out; *reached is where
// reading stopped: end, or before it where the file was cut shorter
// meanwhile.
bool copy_range(int in, int out, off_t begin, off_t end, off_t* reached) noexcept {
  off_t in_at = begin;
  off_t out_at = begin;
  *reached = begin;
  while (in_at < end) {
    const ssize_t n = ::copy_file_range(in, &in_at, out, &out_at, static_cast<std::size_t>(end - in_at), 0);
    *reached = in_at;
    if (n > 0) continue;
    if (n == 0) return true;  // cut shorter meanwhile
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    break;  // not between these two files: through a buffer
  }
  char buf[65536];
  while (in_at < end) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(end - in_at, static_cast<off_t>(sizeof buf)));
    const ssize_t n = ::pread(in, buf, want, in_at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    iovec iov{buf, static_cast<std::size_t>(n)};
    if (::lseek(out, in_at, SEEK_SET) != in_at || !write_all(out, &iov, 1)) return false;
    in_at += n;
    *reached = in_at;
  }
  return true;
}

// Copies the parts of [0, end) of in that hold data into the same places
// of out; the holes between them are left unwritten. *length is how long
// the copy is to be: end, or less where the file was cut shorter meanwhile
// (nothing past what was read is made up).
bool copy_data(int in, int out, off_t end, off_t* length) noexcept {
  for (off_t at = 0; at < end;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      // A hole to the end of the file, or the end itself came before at.
      struct stat st {};
      if (::fstat(in, &st) != 0) return false;
      *length = std::max(at, std::min(end, st.st_size));
      return true;
    }
    if (data < 0) data = at;  // no hole finding here: all of it is data
    if (data >= end) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    off_t reached = data;
    if (!copy_range(in, out, data, hole, &reached)) return false;
    if (reached < hole) {
      *length = reached;
      return true;
    }
    at = hole;
  }
  *length = end;
  return true;
}

// Copies the first bytes of in, at most limit, into the empty file out:
// only the parts that hold data, so that a hole stays a hole, then the
// length. A file stretched far beyond what its writers write (a terabyte
// of hole) costs no more than its data up to the limit. A copy cut at the
// limit ends with a newline of its own where the cut fell inside a line, as
// every log file a writer leaves does.
bool copy_bounded(int in, int out, off_t limit) noexcept {
  struct stat st {};
  if (::fstat(in, &st) != 0) return false;
  const off_t end = std::min(st.st_size, limit);
  off_t length = 0;
  if (!copy_data(in, out, end, &length) || ::ftruncate(out, length) != 0) return false;
  if (st.st_size <= limit || length < end) return true;
  char last = '\0';  // a file cut shorter meanwhile: its end is no line end
  if (length > 0 && ::pread(in, &last, 1, length - 1) != 1) last = '\0';
  return last == '\n' || ::pwrite(out, "\n", 1, length) == 1;
}

}  // namespace

bool copy_into_place(int from, int dir, const char* prefix,
                     bool (*commit)(int dir, const char* tmp)) noexcept {
  char tmp[kPathMax];
  if (from < 0 || dir < 0 || !make_temp_name(tmp, prefix)) {
    commit(dir, nullptr);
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
  bool copied = created && copy_bounded(from, out.get(), kSaveMax) && ::fsync(out.get()) == 0;
  if (out.reset() != 0) copied = false;
  if (commit(dir, copied ? tmp : nullptr)) return true;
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

#include "event_ring.h"

#include <fcntl.h>
#include <qorn/sync_toolkit.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/ipc_creator.h"
#include "common/shared_folder.h"
#include "event_ring_layout.h"

namespace qorn::ctl {

namespace ring = qorn::logging::ring;

std::string event_file_path(int number) { return ring::file_path(number); }

namespace {

// A file a reader takes: what the writers write to.
bool ring_file_kind(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

std::string uid_text(uid_t uid) { return "uid " + std::to_string(uid); }

// What the link rule says of a link owned by link_owner in a folder owned
// by folder_owner: empty when it is followed, else why not.
std::string link_refusal(uid_t link_owner, uid_t folder_owner) {
  if (qorn::may_follow_link(link_owner, folder_owner)) return {};
  const uid_t self = ::geteuid();
  if (link_owner != 0 && link_owner != self) {
    return "a link made by " + uid_text(link_owner) + ", neither root nor this user";
  }
  return "a link in a folder of " + uid_text(folder_owner) + ", which neither root nor this user owns";
}

}  // namespace

std::string why_refused(int dir, const char* name) {
  struct stat st {};
  if (dir < 0 || ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    struct stat folder {};
    if (::fstat(dir, &folder) != 0) return {};
    if (std::string why = link_refusal(st.st_uid, folder.st_uid); !why.empty()) return why;
    // A trusted link: judged by what it leads to, as the writers judge it.
    const UniqueFd fd(
        qorn::open_shared_file_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return errno == EACCES ? "a link that leads through a link the rule refuses" : "";
    if (::fstat(fd.get(), &st) != 0) return {};
  }
  if (!ring_file_kind(st)) return "not a regular file with a single name";
  return {};
}

std::string why_folder_refused(const char* path) {
  // The literal path, one name more at a time: the first link on it that
  // the rule refuses is named. A refusal further on, inside a trusted
  // link's target, is said without naming it.
  std::string prefix;
  for (const char* p = path; *p != '\0';) {
    const char* end = std::strchr(p + 1, '/');
    if (!end) end = p + std::strlen(p);
    const std::string parent = prefix.empty() ? "/" : prefix;
    prefix.append(p, static_cast<std::size_t>(end - p));
    p = end;
    struct stat st {};
    struct stat folder {};
    if (::lstat(prefix.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (::stat(parent.c_str(), &folder) != 0) continue;
    if (std::string why = link_refusal(st.st_uid, folder.st_uid); !why.empty()) {
      prefix += " is ";
      prefix += why;
      return prefix;
    }
  }
  return "a link on the way to it is refused";
}

UniqueFd open_ring_folder() { return qorn::open_shared_folder(qorn::logging::kLogDir, O_PATH); }

UniqueFd open_ring_file(int dir, int number) {
  // The writers' own open: a link is followed only under the link rule.
  UniqueFd fd(qorn::open_shared_file_at(dir, ring::file_name(number),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENXIO || errno == EACCES) errno = EPERM;  // a link refused, a socket
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!ring_file_kind(st)) {
    errno = EPERM;
    return UniqueFd();
  }
  return fd;
}

RingState ring_state(int dir) {
  RingState s;
  if (dir < 0) return s;
  struct stat folder {};
  if (::fstat(dir, &folder) != 0) return s;
  for (int n = 0; n <= kRingFiles; ++n) {
    struct stat st {};
    s.exists[n] = ::fstatat(dir, ring::file_name(n), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A link the rule trusts stands for its target, as for the writers (a
    // look only: nothing is opened through it); one to nothing is no file.
    if (s.exists[n] && S_ISLNK(st.st_mode) && qorn::may_follow_link(st.st_uid, folder.st_uid)) {
      s.exists[n] = ::fstatat(dir, ring::file_name(n), &st, 0) == 0;
    }
    if (s.exists[n]) {
      s.readable[n] = ring_file_kind(st);
      s.mtime[n] = st.st_mtim;
      s.inode[n] = st.st_ino;
    }
  }
  return s;
}

RingState ring_state() { return ring_state(open_ring_folder().get()); }

namespace {

int next_number(int n) { return ring::next_number(n); }

}  // namespace

int current_event_file(const RingState& s) { return ring::current_file({s.exists, s.mtime}); }

std::vector<int> ring_order(int current) {
  const ring::Order order = ring::order_ending_at(current);
  return {order.numbers.begin(), order.numbers.begin() + order.count};
}

int rotations_between(int from, int to) { return ring::rotations_between(from, to); }

RingLock::RingLock() {
  id_ = ::semget(static_cast<key_t>(QORN_EVTLOG_SEM_KEY), 0, 0);
  if (id_ < 0) return;
  // A set at 0 that nobody has ever operated on is still being set up by
  // its creator: it is no lock yet, and making it free is not a reader's job.
  struct semid_ds ds {};
  if (::semctl(id_, 0, GETVAL) == 0 && qorn::sem_stat(id_, ds) && ds.sem_otime == 0) return;
  struct sembuf take {
    0, -1, SEM_UNDO
  };
  // Bounded: an inspection tool must not hang behind a writer stuck with
  // the lock; it reads without it then, as the writers write without it.
  struct timespec limit {
    kLockWaitSeconds, 0
  };
  int rc;
  do {
    rc = ::semtimedop(id_, &take, 1, &limit);
  } while (rc != 0 && errno == EINTR);
  held_ = rc == 0;
  timed_out_ = rc != 0 && errno == EAGAIN;
}

RingLock::~RingLock() {
  if (!held_) return;
  struct sembuf give {
    0, 1, SEM_UNDO
  };
  ::semop(id_, &give, 1);
}

RingSnapshot snapshot_ring(std::optional<int> from, bool reopen_same) {
  RingSnapshot snap;
  // The folder is walked before the lock is taken: under the lock only the
  // few look-ups and opens in it happen, none of which can wait.
  const UniqueFd dir = open_ring_folder();
  if (!dir && errno != ENOENT) snap.folder_error = errno;
  RingLock lock;
  snap.lock_timed_out = lock.timed_out();
  RingState state = ring_state(dir.get());
  snap.current = current_event_file(state);
  std::vector<int> order;
  if (from) {
    int steps = rotations_between(*from, snap.current);
    for (int n = *from, i = 0; i < steps; ++i) {
      n = next_number(n);
      order.push_back(n);
    }
    // All eight present after a rotation from 8: the writers are on number 0.
    if (snap.current == 0 && *from != 0) order.push_back(0);
    if (order.empty() && reopen_same) order.push_back(snap.current);
  } else {
    order = ring_order(snap.current);
  }
  for (int n : order) {
    if (!state.exists[n]) continue;
    UniqueFd fd = open_ring_file(dir.get(), n);
    if (fd) {
      snap.files.push_back({n, std::move(fd)});
    } else if (errno == EPERM) {
      std::string why = why_refused(dir.get(), ring::file_name(n));
      snap.refused.push_back({n, why.empty() ? "not a regular file with a single name" : std::move(why)});
    }
  }
  // The current file may not exist yet; its follower opens it once it does.
  return snap;
}

// ---- Line filters --------------------------------------------------------

namespace {

bool digits_at(std::string_view s, std::size_t pos, std::size_t count) {
  if (s.size() < pos + count) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// "YYYY-mm-dd HH:MM:SS" shape (separator ' ').
bool stamp_shape(std::string_view s) {
  return s.size() == 19 && digits_at(s, 0, 4) && s[4] == '-' && digits_at(s, 5, 2) && s[7] == '-' &&
         digits_at(s, 8, 2) && s[10] == ' ' && digits_at(s, 11, 2) && s[13] == ':' && digits_at(s, 14, 2) &&
         s[16] == ':' && digits_at(s, 17, 2);
}

int number_at(std::string_view s, std::size_t pos, std::size_t count) {
  int v = 0;
  std::from_chars(s.data() + pos, s.data() + pos + count, v);
  return v;
}

// Field ranges, so that "2026-13-45" is refused rather than compared.
bool stamp_in_range(std::string_view s) {
  int mon = number_at(s, 5, 2), day = number_at(s, 8, 2);
  int h = number_at(s, 11, 2), m = number_at(s, 14, 2), sec = number_at(s, 17, 2);
  return mon >= 1 && mon <= 12 && day >= 1 && day <= 31 && h <= 23 && m <= 59 && sec <= 60;
}

}  // namespace

std::optional<int> parse_severity(std::string_view text) {
  if (text.size() == 1 && text[0] >= '1' && text[0] <= '6') return text[0] - '0';
  for (std::size_t i = 0; i < kSeverityNames.size(); ++i) {
    std::string_view name = kSeverityNames[i];
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      same = std::toupper(static_cast<unsigned char>(text[k])) == name[k];
    }
    if (same) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

std::optional<std::string> parse_since(std::string_view text, std::time_t now) {
  // A span back from now.
  if (text.size() >= 2) {
    long seconds_per = 0;
    switch (text.back()) {
      case 's':
        seconds_per = 1;
        break;
      case 'm':
        seconds_per = 60;
        break;
      case 'h':
        seconds_per = 3600;
        break;
      case 'd':
        seconds_per = 86400;
        break;
    }
    long count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size() - 1, count);
    if (seconds_per && ec == std::errc{} && end == text.data() + text.size() - 1 && count >= 0 &&
        count <= 3650L * 86400 / seconds_per) {
      std::time_t then = now - static_cast<std::time_t>(count * seconds_per);
      struct tm local {};
      char buf[32];
      if (!::localtime_r(&then, &local) ||
          std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local) != 19) {
        return std::nullopt;
      }
      return std::string(buf);
    }
  }
  std::string s(text);
  if (s.size() == 10) s += " 00:00:00";
  if (s.size() == 16) s += ":00";
  if (s.size() == 19 && s[10] == 'T') s[10] = ' ';
  if (!stamp_shape(s) || !stamp_in_range(s)) return std::nullopt;
  return s;
}

std::optional<std::string_view> line_stamp(std::string_view line) {
  if (line.size() < 22 || line[0] != '[' || line[20] != ']' || line[21] != ' ') return std::nullopt;
  std::string_view stamp = line.substr(1, 19);
  if (!stamp_shape(stamp)) return std::nullopt;
  return stamp;
}

int line_severity(std::string_view line) {
  if (!line_stamp(line)) return 0;
  std::string_view text = line.substr(22);
  if (text.empty() || text[0] != '[') return 0;
  std::size_t close = text.find(']');
  if (close == std::string_view::npos) return 0;
  std::string_view tag = text.substr(1, close - 1);
  for (std::size_t i = 0; i < kSeverityNames.size(); ++i) {
    if (tag == kSeverityNames[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool LineFilter::keep(std::string_view line) {
  auto stamp = line_stamp(line);
  if (!stamp) return last_;
  bool ok = true;
  // The stamps are fixed-width and zero-padded: text order is time order.
  if (since_ && *stamp < *since_) ok = false;
  if (min_severity_ > 0 && line_severity(line) < min_severity_) ok = false;
  last_ = ok;
  return ok;
}

}  // namespace qorn::ctl

// Replays a dm-log-writes log of the device's ext4 file system up to every
// flush and every FUA write, the points the disk may have stopped at when
// the power went, and checks the file system found there:
//
//   qorn_crash_replay [--worker I/N] LOG_DEV REPLAY_FILE REPLAY_DEV COW_DEV MOUNT_DIR PICTURES
//
// --worker I/N  check only the crash points whose number modulo N is I (the
//              log is still replayed whole): N of these run side by side,
//              each on its own files and devices, to use every CPU
// LOG_DEV      the log-writes log device, read from its start
// REPLAY_FILE  backing file of the loop device REPLAY_DEV, as large as the
//              logged device and zero at the start; the log is written into
//              it entry by entry
// COW_DEV      scratch block device for the snapshot each check runs on, so
//              that the journal recovery of the mount and the fsck never
//              touch the replayed blocks
// MOUNT_DIR    where each snapshot is mounted
// PICTURES     the uploads in order, one a line: "<jpg|bmp> <path of the
//              picture sent>"
//
// The workload writes a MARK entry "answered-<n>" once the reply to upload n
// has arrived, "saving-<slot>" before a debug log save that goes to slot,
// "saved" once it returned, and "events" before the event ring is written
// until it moves on. At every flush and FUA entry a snapshot of
// the replayed device is mounted (ext4 replays its journal, as on the next
// power-up), checked, unmounted and checked with e2fsck -fn (its statically
// linked build, e2fsck.static, which the VM carries):
//   - images/CustomImage.{jpg,bmp} under www/ and CustomImage.{jpg,bmp} under
//     qorn/ are byte-identical to the last answered upload of their type or to
//     the upload under way; absent only while no upload of their type was
//     answered, and never absent again once they were seen;
//   - a saved debug log in www/elog is whole: at least 4 MiB of the writer's
//     lines in sequence, each whole (event lines may follow it: the ring may
//     go on in that file); the slot a save is writing is never empty;
//   - www/elog/Parlowire1.log is absent or whole in the same way.
// A ring file's lines are appended without a sync: they may be lost, even
// as zeros where the size of the append survived. A slot file that starts
// with a zero byte counts as such a ring file, unless a save went into that
// slot since the ring last ran.
// A picture seen at an earlier check is one this worker checked: with
// several workers, each holds that rule over its own share of the points.
// The last line reads "worker <i> of <n>: <c> crash points checked, <f>
// failures"; the caller adds the workers' lines up.

#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The log's on-disk format (little-endian, as the kernel writes it).
constexpr std::uint64_t kLogMagic = 0x6a736677736872ULL;
constexpr std::uint64_t kLogVersion = 1;
constexpr std::uint64_t kFlush = 1 << 0;
constexpr std::uint64_t kFua = 1 << 1;
constexpr std::uint64_t kDiscard = 1 << 2;
constexpr std::uint64_t kMark = 1 << 3;

struct LogSuper {
  std::uint64_t magic;
  std::uint64_t version;
  std::uint64_t nr_entries;
  std::uint32_t sectorsize;
} __attribute__((packed));

struct LogEntry {
  std::uint64_t sector;
  std::uint64_t nr_sectors;
  std::uint64_t flags;
  std::uint64_t data_len;
} __attribute__((packed));

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the log is read in place");

constexpr off_t kFullLog = 4194304;  // a log file is full, and saved, from this size
constexpr int kMaxReported = 40;
const char kSnapPrefix[] = "qorn-replay-check";

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qorn_crash_replay: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

bool read_exact(int fd, void* buf, std::size_t len, off_t at) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

void write_exact(int fd, const char* p, std::size_t len, off_t at) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("writing the replay file");
    p += n;
    len -= static_cast<std::size_t>(n);
    at += n;
  }
}

// Whole file, or nullopt when it does not exist; any other error is a
// finding of its own, reported by the caller through `error`.
std::optional<std::string> slurp(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) *error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": read: " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Runs argv, its output into `out`; gives the exit status (-1 when it did not
// exit normally).
int run(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The snapshot each check runs on, made through the device-mapper's own
// interface: one process start less per check than dmsetup.
class Snapshot {
 public:
  Snapshot(std::string name, std::string origin, std::string cow, std::uint64_t sectors)
      : name_(std::move(name)), origin_(std::move(origin)), cow_(std::move(cow)), sectors_(sectors) {
    control_ = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (control_ < 0) die("/dev/mapper/control");
  }

  // Creates it and gives the path of its device node.
  std::string create() {
    Request r;
    prepare(r, 0);
    if (::ioctl(control_, DM_DEV_CREATE, &r) != 0) die("creating the snapshot device");
    const dev_t dev = static_cast<dev_t>(r.io.dev);
    prepare(r, 1);
    auto* target = reinterpret_cast<dm_target_spec*>(r.payload);
    target->sector_start = 0;
    target->length = sectors_;
    std::snprintf(target->target_type, sizeof target->target_type, "snapshot");
    // Transient (N): nothing is read back from the scratch device, so it is
    // reused as it is for every check. Chunks of 4 KiB.
    std::snprintf(reinterpret_cast<char*>(target + 1), sizeof r.payload - sizeof *target, "%s %s N 8",
                  origin_.c_str(), cow_.c_str());
    if (::ioctl(control_, DM_TABLE_LOAD, &r) != 0) die("loading the snapshot table");
    prepare(r, 0);
    if (::ioctl(control_, DM_DEV_SUSPEND, &r) != 0) die("activating the snapshot");
    return "/dev/dm-" + std::to_string(minor(dev));
  }

  void remove() {
    Request r;
    prepare(r, 0);
    for (int tries = 0; ::ioctl(control_, DM_DEV_REMOVE, &r) != 0; ++tries) {
      // A reference the last unmount left may take a moment to go.
      if (errno != EBUSY || tries == 1000) die("removing the snapshot device");
      ::usleep(10000);
      prepare(r, 0);
    }
  }

 private:
  struct Request {
    dm_ioctl io;
    char payload[1024];
  };

  void prepare(Request& r, std::uint32_t targets) {
    std::memset(&r, 0, sizeof r);
    r.io.version[0] = DM_VERSION_MAJOR;
    r.io.version[1] = 0;
    r.io.version[2] = 0;
    r.io.data_size = sizeof r;
    r.io.data_start = sizeof r.io;
    r.io.target_count = targets;
    std::snprintf(r.io.name, sizeof r.io.name, "%s", name_.c_str());
  }

  std::string name_, origin_, cow_;
  std::uint64_t sectors_;
  int control_;
};

// A line of the log files as the writers make it: "[YYYY-mm-dd HH:MM:SS] "
// then the text. Gives the text, or nullopt when the stamp is not there.
std::optional<std::string_view> line_text(std::string_view line) {
  if (line.size() < 22 || line[0] != '[' || line[20] != ']' || line[21] != ' ') return std::nullopt;
  for (int i : {1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 19}) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  }
  return line.substr(22);
}

// The workload's lines: "<prefix><10-digit sequence number> <filler>", the
// filler being as many 'x' as the number modulo 97 plus 700.
std::optional<std::uint64_t> workload_seq(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  if (text.size() < 11 || text[10] != ' ') return std::nullopt;
  std::uint64_t seq = 0;
  for (int i = 0; i < 10; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    seq = seq * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  std::string_view filler = text.substr(11);
  if (filler.size() != seq % 97 + 700 || filler.find_first_not_of('x') != std::string_view::npos) {
    return std::nullopt;
  }
  return seq;
}

constexpr std::string_view kDebugPrefix = "[crash] d ";
constexpr std::string_view kEventPrefix = "[LOW][INFO][SYSTEM]e ";
constexpr std::string_view kParlowirePrefix = "[crash] p ";

// Checks that `data` starts with a whole generation of one writer's lines:
// at least 4 MiB of them, numbered in sequence, each whole. Gives the length
// of that generation, or an explanation in `why`.
std::optional<std::size_t> whole_generation(const std::string& data, std::string_view prefix,
                                            std::string* why) {
  std::size_t pos = 0;
  std::optional<std::uint64_t> last;
  while (pos < data.size()) {
    const std::size_t end = data.find('\n', pos);
    if (end == std::string::npos) {
      if (pos >= static_cast<std::size_t>(kFullLog)) break;
      *why = "line cut short at byte " + std::to_string(pos) + " of " + std::to_string(data.size());
      return std::nullopt;
    }
    std::string_view line(data.data() + pos, end - pos);
    auto text = line_text(line);
    auto seq = text ? workload_seq(*text, prefix) : std::nullopt;
    if (!seq) {
      if (pos >= static_cast<std::size_t>(kFullLog)) break;
      *why = "not a whole line at byte " + std::to_string(pos) + " of " + std::to_string(data.size());
      return std::nullopt;
    }
    if (last && *seq != *last + 1) {
      if (pos >= static_cast<std::size_t>(kFullLog)) break;
      *why = "line " + std::to_string(*seq) + " follows line " + std::to_string(*last) + " at byte " +
             std::to_string(pos);
      return std::nullopt;
    }
    last = seq;
    pos = end + 1;
  }
  if (pos < static_cast<std::size_t>(kFullLog)) {
    *why = "only " + std::to_string(pos) + " bytes of whole lines";
    return std::nullopt;
  }
  return pos;
}

bool whole_event_lines(std::string_view data, std::string* why) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t end = data.find('\n', pos);
    std::string_view line = data.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto text = line_text(line);
    if (end == std::string::npos || !text || !workload_seq(*text, kEventPrefix)) {
      *why = "not a whole event line at byte " + std::to_string(pos);
      return false;
    }
    pos = end + 1;
  }
  return true;
}

struct Upload {
  std::string type;  // "jpg" or "bmp"
  std::string picture;
};

struct State {
  int answered = 0;                             // last upload whose reply had arrived
  std::optional<int> saving_slot;               // debug log save under way into this slot
  std::set<int> save_slots;                     // slots saved into since the ring last ran
  std::set<std::string> seen;                   // pictures seen present at an earlier check
  std::map<std::string, std::string> verified;  // log file -> key of its last good check
};

class Checker {
 public:
  Checker(std::string mount_dir, std::vector<Upload> uploads)
      : dir_(std::move(mount_dir)), uploads_(std::move(uploads)) {}

  // The findings at one crash point, each a line.
  std::vector<std::string> check(State& st) {
    std::vector<std::string> out;
    for (const char* type : {"jpg", "bmp"}) {
      check_picture(st, std::string("www/images/CustomImage.") + type, type, out);
      check_picture(st, std::string("qorn/CustomImage.") + type, type, out);
    }
    for (int slot = 0; slot < 8; ++slot) {
      check_ring_file(st, slot, out);
    }
    check_saved(st, "www/elog/Parlowire1.log", kParlowirePrefix, false, out);
    return out;
  }

 private:
  void check_picture(State& st, const std::string& rel, const std::string& type,
                     std::vector<std::string>& out) {
    std::string error;
    auto data = slurp(dir_ + "/" + rel, &error);
    if (!error.empty()) {
      out.push_back(error);
      return;
    }
    int last = 0;  // last answered upload of this type
    for (int n = 1; n <= st.answered && n <= static_cast<int>(uploads_.size()); ++n) {
      if (uploads_[n - 1].type == type) last = n;
    }
    const int next = st.answered + 1;
    const bool next_is_type = next <= static_cast<int>(uploads_.size()) && uploads_[next - 1].type == type;
    if (!data) {
      if (last != 0)
        out.push_back(rel + " missing although upload " + std::to_string(last) + " was answered");
      else if (st.seen.count(rel))
        out.push_back(rel + " missing although it existed before");
      return;
    }
    st.seen.insert(rel);
    if (last != 0 && *data == uploads_[last - 1].picture) return;
    if (next_is_type && *data == uploads_[next - 1].picture) return;
    std::string which = "matches no upload";
    for (std::size_t i = 0; i < uploads_.size(); ++i) {
      if (*data == uploads_[i].picture) which = "holds upload " + std::to_string(i + 1);
    }
    out.push_back(rel + " (" + std::to_string(data->size()) + " bytes) " + which + "; answered: " +
                  std::to_string(st.answered) + ", last answered of its type: " + std::to_string(last));
  }

  // qornEvent<slot>.log: a ring file of event lines, or a saved debug log
  // (event lines may follow it). Only the saved logs are required whole: an
  // event line appended without a sync may be lost.
  void check_ring_file(State& st, int slot, std::vector<std::string>& out) {
    const std::string rel = "www/elog/qornEvent" + std::to_string(slot) + ".log";
    struct stat sb {};
    if (::stat((dir_ + "/" + rel).c_str(), &sb) != 0) return;
    if (sb.st_size == 0) {
      // A ring file is created empty just before its first line; the file a
      // save is writing never is.
      if (st.saving_slot && *st.saving_slot == slot) out.push_back(rel + " is empty while a save writes it");
      return;
    }
    check_saved(st, rel, kDebugPrefix, true, out, st.save_slots.count(slot) == 0);
  }

  // hole_is_ring: a file that starts with a NUL byte is a ring file whose
  // appended lines were lost (ext4 can keep the size of an append without
  // its data, which reads back as zeros) - allowed only where no save went.
  void check_saved(State& st, const std::string& rel, std::string_view prefix, bool ring,
                   std::vector<std::string>& out, bool hole_is_ring = false) {
    const std::string path = dir_ + "/" + rel;
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return;
    // A file checked whole before and not changed since is not read again:
    // 4 MiB files at every crash point would make most of the run.
    const std::string key = std::to_string(sb.st_ino) + ":" + std::to_string(sb.st_size) + ":" +
                            std::to_string(sb.st_mtim.tv_sec) + "." + std::to_string(sb.st_mtim.tv_nsec) +
                            ":" + std::to_string(sb.st_ctim.tv_sec) + "." +
                            std::to_string(sb.st_ctim.tv_nsec);
    auto cached = st.verified.find(rel);
    if (cached != st.verified.end() && cached->second == key) return;
    std::string error;
    auto data = slurp(path, &error);
    if (!error.empty() || !data) {
      out.push_back(error.empty() ? rel + " vanished while read" : error);
      return;
    }
    std::string why;
    std::string_view head(*data);
    if (ring && hole_is_ring && !data->empty() && (*data)[0] == '\0') {
      st.verified[rel] = key;
      return;
    }
    if (ring) {
      auto first_end = data->find('\n');
      auto text = line_text(head.substr(0, first_end));
      if (text && workload_seq(*text, kEventPrefix)) {
        // A ring file: whatever its lines, not required whole.
        st.verified[rel] = key;
        return;
      }
    }
    auto generation = whole_generation(*data, prefix, &why);
    if (!generation) {
      out.push_back(rel + " is not whole: " + why);
      return;
    }
    if (ring && !whole_event_lines(head.substr(*generation), &why)) {
      out.push_back(rel + ": after the saved log " + why);
      return;
    }
    if (!ring && *generation != data->size()) {
      out.push_back(rel + " goes on after its last line at byte " + std::to_string(*generation));
      return;
    }
    st.verified[rel] = key;
  }

  std::string dir_;
  std::vector<Upload> uploads_;
};

}  // namespace

int main(int argc, char** argv) {
  int worker = 0, workers = 1;
  if (argc == 9 && std::strcmp(argv[1], "--worker") == 0) {
    if (std::sscanf(argv[2], "%d/%d", &worker, &workers) != 2 || workers < 1 || worker < 0 ||
        worker >= workers) {
      std::fprintf(stderr, "qorn_crash_replay: --worker takes I/N with 0 <= I < N, not %s\n", argv[2]);
      return 2;
    }
    argv += 2;
    argc -= 2;
  }
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: qorn_crash_replay [--worker I/N] LOG_DEV REPLAY_FILE REPLAY_DEV COW_DEV MOUNT_DIR "
                 "PICTURES\n");
    return 2;
  }
  const std::string log_dev = argv[1], replay_file = argv[2], replay_dev = argv[3], cow_dev = argv[4],
                    mount_dir = argv[5];
  const auto started = Clock::now();

  std::vector<Upload> uploads;
  {
    std::ifstream list(argv[6]);
    std::string type, path;
    while (list >> type >> path) {
      std::string error;
      auto picture = slurp(path, &error);
      if (!picture || picture->empty()) {
        std::fprintf(stderr, "qorn_crash_replay: cannot read picture %s\n", path.c_str());
        return 2;
      }
      uploads.push_back({type, std::move(*picture)});
    }
  }

  const int log = ::open(log_dev.c_str(), O_RDONLY | O_CLOEXEC);
  if (log < 0) die(log_dev);
  // The log was written by bios, past this device's page cache.
  ::ioctl(log, BLKFLSBUF, 0);
  LogSuper super{};
  if (!read_exact(log, &super, sizeof super, 0)) die("reading the log's super block");
  if (super.magic != kLogMagic || super.version != kLogVersion || super.sectorsize < 512 ||
      (super.sectorsize & (super.sectorsize - 1)) != 0) {
    std::fprintf(stderr, "qorn_crash_replay: %s holds no log (magic %llx, version %llu)\n", log_dev.c_str(),
                 static_cast<unsigned long long>(super.magic),
                 static_cast<unsigned long long>(super.version));
    return 2;
  }
  const std::uint64_t block = super.sectorsize;

  const int replay = ::open(replay_file.c_str(), O_RDWR | O_CLOEXEC);
  if (replay < 0) die(replay_file);
  struct stat rs {};
  if (::fstat(replay, &rs) != 0) die(replay_file);
  const std::uint64_t device_bytes = static_cast<std::uint64_t>(rs.st_size);

  Snapshot snapshot(std::string(kSnapPrefix) + "-" + std::to_string(worker), replay_dev, cow_dev,
                    device_bytes / 512);
  Checker checker(mount_dir, uploads);
  State state;

  std::vector<char> data;
  const std::vector<char> zeros(1 << 20, 0);
  std::uint64_t entries = 0, writes = 0, flushes = 0, fuas = 0, discards = 0, marks = 0;
  int points = 0, checked = 0, failures = 0, failed_points = 0, fsck_failures = 0;
  // Where the time goes, for the closing line.
  double t_replay = 0, t_snapshot = 0, t_mount = 0, t_check = 0, t_fsck = 0;
  int fsck_output_shown = 0;
  // Crash points before the mark "ready" fall inside mke2fs and the first
  // mount: states of the tool that makes the file system, not of the device.
  bool ready = false;
  int before_ready = 0;
  off_t at = static_cast<off_t>(block);  // entries start after the super block

  for (std::uint64_t i = 0; i < super.nr_entries; ++i) {
    const auto entry_start = Clock::now();
    std::vector<char> head(block);
    if (!read_exact(log, head.data(), block, at)) die("reading entry " + std::to_string(i));
    LogEntry e{};
    std::memcpy(&e, head.data(), sizeof e);
    at += static_cast<off_t>(block);
    ++entries;

    if (e.flags & kMark) {
      ++marks;
      const std::size_t len = std::min<std::uint64_t>(e.data_len, block - sizeof e);
      const std::string name(head.data() + sizeof e, len);
      if (name == "ready") {
        ready = true;
      } else if (name.rfind("answered-", 0) == 0) {
        state.answered = std::atoi(name.c_str() + 9);
      } else if (name.rfind("saving-", 0) == 0) {
        state.saving_slot = std::atoi(name.c_str() + 7);
        state.save_slots.insert(*state.saving_slot);
      } else if (name == "events") {
        // The ring is about to move on: it may take over any slot.
        state.save_slots.clear();
      } else if (name == "saved") {
        state.saving_slot.reset();
      }
      continue;
    }
    if (e.flags & kDiscard) {
      ++discards;
      // What a discarded range reads back is the disk's choice; zeros is
      // the harshest answer for a file system that still needed it.
      std::uint64_t off = e.sector * block, left = e.nr_sectors * block;
      while (left > 0) {
        const std::size_t n = std::min<std::uint64_t>(left, zeros.size());
        write_exact(replay, zeros.data(), n, static_cast<off_t>(off));
        off += n;
        left -= n;
      }
    } else if (e.nr_sectors > 0) {
      ++writes;
      const std::size_t len = e.nr_sectors * block;
      data.resize(len);
      if (!read_exact(log, data.data(), len, at)) die("reading the data of entry " + std::to_string(i));
      at += static_cast<off_t>(len);
      if (e.sector * block + len > device_bytes) {
        std::fprintf(stderr, "qorn_crash_replay: entry %llu writes past the device\n",
                     static_cast<unsigned long long>(i));
        return 2;
      }
      write_exact(replay, data.data(), len, static_cast<off_t>(e.sector * block));
    }
    if (e.flags & kFlush) ++flushes;
    if (e.flags & kFua) ++fuas;
    t_replay += seconds_since(entry_start);
    if (!(e.flags & (kFlush | kFua))) continue;
    if (!ready) {
      ++before_ready;
      continue;
    }

    // A crash point: what the disk holds once this entry has completed.
    if (points++ % workers != worker) continue;
    ++checked;
    auto t0 = Clock::now();
    const std::string dev = snapshot.create();
    t_snapshot += seconds_since(t0);
    std::vector<std::string> findings;
    t0 = Clock::now();
    if (::mount(dev.c_str(), mount_dir.c_str(), "ext4", 0, nullptr) != 0) {
      t_mount += seconds_since(t0);
      findings.push_back(std::string("mount failed: ") + std::strerror(errno));
    } else {
      t_mount += seconds_since(t0);
      t0 = Clock::now();
      findings = checker.check(state);
      t_check += seconds_since(t0);
      t0 = Clock::now();
      if (::umount(mount_dir.c_str()) != 0) die("unmounting the snapshot");
      t_mount += seconds_since(t0);
    }
    // After the mount has replayed the journal the file system must be
    // clean, as the device's own check at boot expects.
    std::string fsck_out;
    t0 = Clock::now();
    const int rc = run({"e2fsck.static", "-fn", dev}, &fsck_out);
    t_fsck += seconds_since(t0);
    if (rc != 0) {
      ++fsck_failures;
      findings.push_back("e2fsck -fn exited with " + std::to_string(rc));
      if (fsck_output_shown++ < 3) {
        std::istringstream lines(fsck_out);
        for (std::string l; std::getline(lines, l);) findings.push_back("  e2fsck: " + l);
      }
    }
    t0 = Clock::now();
    snapshot.remove();
    t_snapshot += seconds_since(t0);
    if (!findings.empty()) {
      ++failed_points;
      for (const auto& f : findings) {
        if (f.rfind("  e2fsck: ", 0) != 0) ++failures;
        if (failures <= kMaxReported) {
          std::printf("crash point %d (log entry %llu, answered %d): %s\n", points,
                      static_cast<unsigned long long>(i), state.answered, f.c_str());
        }
      }
      std::fflush(stdout);
    }
    if (checked % 100 == 0) {
      std::printf("worker %d: %d crash points checked, %d failures so far\n", worker, checked, failures);
      std::fflush(stdout);
    }
  }

  const double secs = seconds_since(started);
  std::printf(
      "worker %d: %llu log entries (%llu writes, %llu flushes, %llu FUA, %llu discards, %llu marks), "
      "%zu uploads of which %d answered, %d crash points before the file system was ready left out, "
      "%d crash points with findings, %d e2fsck failures, %.0f s: replay %.1f s, snapshots %.1f s, "
      "mount and unmount %.1f s, checks %.1f s, e2fsck %.1f s\n",
      worker, static_cast<unsigned long long>(entries), static_cast<unsigned long long>(writes),
      static_cast<unsigned long long>(flushes), static_cast<unsigned long long>(fuas),
      static_cast<unsigned long long>(discards), static_cast<unsigned long long>(marks), uploads.size(),
      state.answered, before_ready, failed_points, fsck_failures, secs, t_replay, t_snapshot, t_mount,
      t_check, t_fsck);
  std::printf("worker %d of %d: %d crash points checked, %d failures\n", worker, workers, checked, failures);
  return failures == 0 && checked > 0 ? 0 : 1;
}

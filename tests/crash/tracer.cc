/*
 * Runs a program under ptrace and turns its system-call stops into a list of file steps and a list
 * of IPC calls, failing a chosen one on request. trace_program forks the child, waits for its
 * first stop, sets the ptrace options and then loops on waitpid. Each call's entry stop goes to
 * Recorder::entry, which saves what must be known beforehand in a Pending kept per thread, and the
 * exit stop goes to Recorder::exit, which takes that Pending out and adds the step to TraceResult.
 * For IPC-only tracing a seccomp filter in the child picks the stops, so most exits are not seen.
 */
#include "tracer.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "common/unique_fd.h"

namespace qorn::crash {
namespace {

// What the entry of a call learnt, for its exit.
struct Pending {
  long nr = -1;
  // Kept from the entry because the exit stop reports only the result, while the exit code still
  // needs the flags, lengths, offsets and descriptors.
  std::uint64_t args[6] = {};
  std::string path;      // resolved first path (open, mkdir, rename, unlink)
  std::string path2;     // rename's target
  bool existed = false;  // the first path named something before the call
  FileKey key;           // what path named before (rename, unlink)
  std::string fd_path;   // the file of the fd argument
  // Stays zero, with fd_path empty, when the descriptor was not open at the entry.
  FileKey fd_key;
  bool fd_is_dir = false;
  bool fd_is_socket = false;
  bool file_call = false;
  bool injected = false;
  // Stays -1 for a call that is not counted; exit and wants_exit both test for that.
  long ipc_index = -1;  // into TraceResult::ipc_calls
};

// Gives the target of a symbolic link, or an empty string when the link can't be read. readlink
// adds no terminating zero, so the length comes from its return value.
std::string read_link(const std::string& link) {
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string proc(pid_t pid, const std::string& rest) { return "/proc/" + std::to_string(pid) + "/" + rest; }

// Copies a zero-terminated string out of the traced process in chunks of up to 256 bytes. It ends
// at the terminator, at the first address that can't be read, or once 4096 bytes are gathered; in
// the last two cases the caller gets what was read so far.
std::string read_string(pid_t pid, std::uint64_t addr) {
  std::string out;
  char buf[256];
  while (out.size() < 4096) {
    iovec local{buf, sizeof buf};
    // Never across a page end: the next page may not be mapped.
    const std::size_t to_page_end = 4096 - ((addr + out.size()) % 4096);
    // For an address ending in 0xff0, 16 bytes remain in the page, so the first read takes 16 and
    // the next starts on the page boundary with a full 256.
    local.iov_len = std::min(sizeof buf, to_page_end);
    iovec remote{reinterpret_cast<void*>(addr + out.size()), local.iov_len};
    const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    const void* nul = std::memchr(buf, 0, static_cast<std::size_t>(n));
    if (nul) {
      out.append(buf, static_cast<const char*>(nul) - buf);
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A short read counts as a failure, so a half-filled value is never returned.
std::optional<std::int64_t> read_i64(pid_t pid, std::uint64_t addr) {
  std::int64_t v = 0;
  iovec local{&v, sizeof v};
  iovec remote{reinterpret_cast<void*>(addr), sizeof v};
  if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != sizeof v) return std::nullopt;
  return v;
}

// Joins a call's path argument to its folder (cwd or the dirfd's).
std::string resolve(pid_t pid, int dirfd, const std::string& path) {
  // Absolute and empty paths are returned as they are; the dirfd plays no part for them.
  if (path.empty() || path[0] == '/') return path;
  const std::string base =
      dirfd == AT_FDCWD ? read_link(proc(pid, "cwd")) : read_link(proc(pid, "fd/" + std::to_string(dirfd)));
  // Without a readable folder link the relative path is returned unjoined. It then fails the
  // watched() test, which accepts absolute paths only.
  if (base.empty()) return path;
  return base == "/" ? "/" + path : base + "/" + path;
}

// With follow set, a /proc/<pid>/fd/N link leads to the open file itself; without it, a symbolic
// link is identified as itself. The mode is filled in only on success.
std::optional<FileKey> key_of(const std::string& path, bool follow, mode_t* mode = nullptr) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  if (mode) *mode = st.st_mode;
  return FileKey{st.st_dev, st.st_ino};
}

// Reads the file position from the "pos:" field of fdinfo, since the offset belongs to the
// tracee's open file and can't be asked for with lseek from here.
std::optional<std::uint64_t> fd_pos(pid_t pid, int fd) {
  std::ifstream in(proc(pid, "fdinfo/" + std::to_string(fd)));
  std::string word;
  while (in >> word) {
    if (word == "pos:") {
      std::uint64_t pos = 0;
      in >> pos;
      return pos;
    }
  }
  return std::nullopt;
}

// The bytes a write left in the file, read back through the tracee's fd.
std::string read_back(pid_t pid, int fd, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  // Opening the /proc link gives a separate open file description, so the tracee's own position is
  // not moved and its descriptor may be write-only.
  UniqueFd in(::open(proc(pid, "fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  std::size_t got = 0;
  while (in && got < n) {
    const ssize_t r = ::pread(in.get(), out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Cut to what was really read, so a failed open gives an empty string and a short file gives
  // fewer than n bytes.
  out.resize(got);
  return out;
}

// True only when all n bytes were copied; on false the buffer must not be taken as complete.
bool read_bytes(pid_t pid, std::uint64_t addr, void* out, std::size_t n) {
  iovec local{out, n};
  iovec remote{reinterpret_cast<void*>(addr), n};
  return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

// ---- IPC calls ----

constexpr int kFutexCmd(std::uint64_t op) { return static_cast<int>(op) & FUTEX_CMD_MASK; }

bool is_futex_wait(std::uint64_t op) {
  const int cmd = kFutexCmd(op);
  return cmd == FUTEX_WAIT || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_REQUEUE_PI
#ifdef FUTEX_LOCK_PI2
         || cmd == FUTEX_LOCK_PI2
#endif
      ;
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The kernel's flag for the 64-bit control records, which glibc adds.
constexpr int kIpc64 = 0x100;

std::string ctl_name(std::uint64_t cmd) {
  // The flag is cleared before the comparison, so IPC_STAT sent as 0x102 is still found as 2. An
  // unknown command is printed with the flag left in.
  switch (static_cast<int>(cmd) & ~kIpc64) {
    case IPC_RMID:
      return "IPC_RMID";
    case IPC_SET:
      return "IPC_SET";
    case IPC_STAT:
      return "IPC_STAT";
    case GETVAL:
      return "GETVAL";
    case SETVAL:
      return "SETVAL";
    case GETPID:
      return "GETPID";
    case GETNCNT:
      return "GETNCNT";
    case GETZCNT:
      return "GETZCNT";
    case GETALL:
      return "GETALL";
    case SETALL:
      return "SETALL";
    default:
      return "cmd " + std::to_string(cmd);
  }
}

// Renders creation flags and permission bits together, for example "IPC_CREAT|IPC_EXCL|0600". The
// octal mode is always present, which is why each flag name can end in a bar.
std::string get_flags(std::uint64_t flags) {
  std::string out;
  if (flags & IPC_CREAT) out += "IPC_CREAT|";
  if (flags & IPC_EXCL) out += "IPC_EXCL|";
  char mode[8];
  std::snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(flags & 0777));
  return out + mode;
}

// Name, decoded arguments and whether the call may wait, for the counted
// calls; false for a call that does not count.
bool describe_ipc(pid_t pid, long nr, const std::uint64_t* a, IpcCall& c) {
  std::ostringstream d;
  if (nr == SYS_futex) {
    // Wakes and other futex operations that don't wait are refused here, so they take no ordinal
    // and can't shift the one chosen for injection.
    if (!is_futex_wait(a[1])) return false;
    c.name = "futex wait";
    c.blocking = true;
    // The fourth futex argument is the timeout pointer for these operations; null means wait
    // without limit.
    c.timed = a[3] != 0;
    d << (kFutexCmd(a[1]) == FUTEX_WAIT ? "FUTEX_WAIT" : "op " + std::to_string(kFutexCmd(a[1])))
      << ((a[1] & FUTEX_PRIVATE_FLAG) ? " private" : " shared") << (c.timed ? ", timed" : "");
  } else if (nr == SYS_semop || nr == SYS_semtimedop) {
    c.name = nr == SYS_semop ? "semop" : "semtimedop";
    c.timed = nr == SYS_semtimedop && a[3] != 0;
    d << "id " << a[0] << ":";
    struct sembuf ops[4]{};
    // At most four operations are copied, the size of the local array, so a[2] from the traced
    // program can't overrun it.
    const std::size_t n = std::min<std::size_t>(a[2], 4);
    if (read_bytes(pid, a[1], ops, n * sizeof ops[0])) {
      for (std::size_t i = 0; i < n; ++i) {
        d << " " << (ops[i].sem_op > 0 ? "+" : "") << ops[i].sem_op;
        if (ops[i].sem_flg & SEM_UNDO) d << " SEM_UNDO";
        if (ops[i].sem_flg & IPC_NOWAIT) {
          d << " IPC_NOWAIT";
        } else if (ops[i].sem_op <= 0) {
          c.blocking = true;
        }
      }
    }
  } else if (nr == SYS_semget || nr == SYS_msgget) {
    c.name = nr == SYS_semget ? "semget" : "msgget";
    // semget has the semaphore count between key and flags, so its flags are the third argument,
    // while msgget has them second.
    d << "key " << hex(a[0]) << ", " << get_flags(nr == SYS_semget ? a[2] : a[1]);
  } else if (nr == SYS_semctl) {
    c.name = "semctl";
    // semctl takes the semaphore number before the command; shmctl and msgctl below have the
    // command directly after the id.
    d << "id " << a[0] << ", " << ctl_name(a[2]);
  } else if (nr == SYS_shmget) {
    c.name = "shmget";
    d << "key " << hex(a[0]) << ", " << a[1] << " bytes, " << get_flags(a[2]);
  } else if (nr == SYS_shmat) {
    c.name = "shmat";
    d << "id " << a[0];
  } else if (nr == SYS_shmdt) {
    c.name = "shmdt";
  } else if (nr == SYS_shmctl || nr == SYS_msgctl) {
    c.name = nr == SYS_shmctl ? "shmctl" : "msgctl";
    d << "id " << a[0] << ", " << ctl_name(a[1]);
  } else if (nr == SYS_msgsnd) {
    c.name = "msgsnd";
    c.blocking = !(a[3] & IPC_NOWAIT);
    // A System V message begins with its type as a long, so reading that much from the buffer is
    // enough. An unreadable buffer leaves type at 0.
    long type = 0;
    read_bytes(pid, a[1], &type, sizeof type);
    d << "id " << a[0] << ", type " << type << ", " << a[2] << " bytes" << (c.blocking ? "" : ", IPC_NOWAIT");
  } else if (nr == SYS_msgrcv) {
    c.name = "msgrcv";
    c.blocking = !(a[4] & IPC_NOWAIT);
    d << "id " << a[0] << ", type " << static_cast<long>(a[3]) << ", " << a[2] << " bytes"
      << (c.blocking ? "" : ", IPC_NOWAIT") << ((a[4] & MSG_NOERROR) ? ", MSG_NOERROR" : "");
  } else if (nr == SYS_nanosleep || nr == SYS_clock_nanosleep) {
    c.name = nr == SYS_nanosleep ? "nanosleep" : "clock_nanosleep";
    c.blocking = c.timed = true;
    timespec t{};
    // The two calls hold the requested time in different arguments: clock_nanosleep has a clock
    // and flags before it. A request of 1 s and 500,000,000 ns shows as "1500 ms".
    if (read_bytes(pid, nr == SYS_nanosleep ? a[0] : a[2], &t, sizeof t))
      d << t.tv_sec * 1000 + t.tv_nsec / 1'000'000 << " ms";
  } else {
    // Any other number in the caller's list is still counted, with only its number as a name and
    // an empty detail.
    c.name = "syscall " + std::to_string(nr);
  }
  c.detail = d.str();
  return true;
}

// Where the older path calls don't exist, their constants get distinct negative values from -1000
// down. They match no real call, and call_name's map still has a separate key for each.
constexpr long kNone = -1000;
#ifdef SYS_open
constexpr long kOpen = SYS_open;
constexpr long kCreat = SYS_creat;
constexpr long kMkdir = SYS_mkdir;
constexpr long kRename = SYS_rename;
constexpr long kUnlink = SYS_unlink;
constexpr long kRmdir = SYS_rmdir;
constexpr long kTruncatePath = SYS_truncate;
#else
constexpr long kOpen = kNone, kCreat = kNone - 1, kMkdir = kNone - 2, kRename = kNone - 3,
               kUnlink = kNone - 4, kRmdir = kNone - 5, kTruncatePath = kNone - 6;
#endif

bool is_write_call(long nr) {
  return nr == SYS_write || nr == SYS_writev || nr == SYS_pwrite64 || nr == SYS_pwritev ||
         nr == SYS_pwritev2 || nr == SYS_copy_file_range;
}

// Calls whose first argument is a descriptor of interest.
bool is_fd_call(long nr) {
  // close and fchmod are here so that they are listed, and can be failed, when they touch a
  // watched file; exit adds no FsOp for them.
  return is_write_call(nr) || nr == SYS_ftruncate || nr == SYS_fsync || nr == SYS_fdatasync ||
         nr == SYS_close || nr == SYS_fchmod || nr == SYS_sendmsg || nr == SYS_sendto;
}

// Skips the call in the kernel; its result is set at the exit stop.
bool skip_call(pid_t pid) {
#if defined(__x86_64__)
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
  // A call number of -1 makes the kernel run nothing and go on to the exit. orig_rax holds the
  // number, while rax is what the program will receive, so the result has to wait for set_result
  // at the exit stop.
  regs.orig_rax = static_cast<unsigned long long>(-1);
  return ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
#elif defined(__aarch64__)
  int nr = -1;
  iovec io{&nr, sizeof nr};
  // On arm64 the call number is not among the general registers and has its own register set.
  return ::ptrace(PTRACE_SETREGSET, pid, 0x404 /* NT_ARM_SYSTEM_CALL */, &io) == 0;
#else
  return false;
#endif
}

// Replaces what the program sees as the return value. Call it at the exit stop only: before that
// the kernel would still overwrite the register with its own result. Errors are passed as negative
// errno values.
bool set_result(pid_t pid, long value) {
#if defined(__x86_64__)
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
  regs.rax = static_cast<unsigned long long>(value);
  return ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
#elif defined(__aarch64__)
  user_regs_struct regs{};
  iovec io{&regs, sizeof regs};
  if (::ptrace(PTRACE_GETREGSET, pid, 1 /* NT_PRSTATUS */, &io) != 0) return false;
  regs.regs[0] = static_cast<unsigned long long>(value);
  return ::ptrace(PTRACE_SETREGSET, pid, 1, &io) == 0;
#else
  return false;
#endif
}

class Recorder {
 public:
  // Both references are kept, not copied, so the options and the result must outlive the recorder.
  // Phase 0 means that no IPC call is counted yet.
  Recorder(const TraceOptions& options, TraceResult& result)
      : options_(options), result_(result), phase_(options.ipc_count_from_start ? 1 : 0) {}

  // Runs while the thread is held before the call takes effect, the last moment at which the old
  // state of a path can be seen. IPC calls are tried first; one that is taken skips the file
  // handling altogether.
  void entry(pid_t pid, long nr, const std::uint64_t* args) {
    Pending p;
    p.nr = nr;
    std::memcpy(p.args, args, sizeof p.args);
    if (ipc_entry(pid, nr, args, p) || !options_.record_files) {
      pending_[pid] = p;
      return;
    }
    const auto path_at = [&](int dirfd, std::uint64_t addr) {
      return resolve(pid, dirfd, read_string(pid, addr));
    };
    const auto note_path = [&p](const std::string& path) {
      p.path = path;
      // Looked up without following a final symbolic link, since rename and unlink act on the link
      // itself. After those calls the old name no longer leads to the file, so its key must be
      // taken now.
      if (const auto k = key_of(path, false)) {
        p.existed = true;
        p.key = *k;
      }
    };
    if (nr == kOpen || nr == kCreat || nr == kMkdir || nr == kUnlink || nr == kRmdir || nr == kTruncatePath) {
      note_path(path_at(AT_FDCWD, args[0]));
    } else if (nr == SYS_openat || nr == SYS_openat2 || nr == SYS_mkdirat || nr == SYS_unlinkat) {
      note_path(path_at(static_cast<int>(args[0]), args[1]));
    } else if (nr == kRename) {
      note_path(path_at(AT_FDCWD, args[0]));
      p.path2 = path_at(AT_FDCWD, args[1]);
    } else if (nr == SYS_renameat || nr == SYS_renameat2) {
      note_path(path_at(static_cast<int>(args[0]), args[1]));
      p.path2 = path_at(static_cast<int>(args[2]), args[3]);
    } else if (is_fd_call(nr)) {
      const std::string link = proc(pid, "fd/" + std::to_string(static_cast<int>(args[0])));
      mode_t mode = 0;
      if (const auto k = key_of(link, true, &mode)) {
        p.fd_key = *k;
        p.fd_is_dir = S_ISDIR(mode);
        p.fd_is_socket = S_ISSOCK(mode);
        p.fd_path = read_link(link);
      }
      if (nr == SYS_copy_file_range) {  // the output is the third argument
        const std::string out = proc(pid, "fd/" + std::to_string(static_cast<int>(args[2])));
        const std::string in_path = p.fd_path;
        // The fields filled above describe the input file. Starting afresh keeps its key and its
        // directory and socket marks from being taken for those of the output.
        p = Pending{};
        p.nr = nr;
        std::memcpy(p.args, args, sizeof p.args);
        if (const auto k = key_of(out, true)) p.fd_key = *k;
        p.fd_path = read_link(out);
        // Makes reading from a watched file count as a file call that can be failed, even when the
        // output lies elsewhere. The exit checks the output again and then records no write.
        if (!watched(p.fd_path) && watched(in_path)) p.fd_path = in_path;  // a read from a watched file
      }
    } else {
      pending_[pid] = p;
      return;
    }
    // The answer is taken as written when its first write starts: the
    // client may end the program as soon as it has the answer, before the
    // call's exit is seen.
    if (p.fd_is_socket && (nr == SYS_write || nr == SYS_writev || nr == SYS_sendmsg || nr == SYS_sendto)) {
      add({FsOp::kReply, {}, {}, {}, 0, {}, "reply"});
    }
    p.file_call = watched(p.path) || watched(p.path2) || watched(p.fd_path);
    if (p.file_call) {
      const std::string what = call_name(nr) + " " + (p.fd_path.empty() ? p.path : p.fd_path);
      // The ordinal is the number of file calls listed so far, so inject_at 0 fails the first. If
      // the call can't be skipped, it runs normally and injected stays unset.
      if (static_cast<long>(result_.file_calls.size()) == options_.inject_at && skip_call(pid)) {
        p.injected = true;
        result_.injected = what;
      }
      result_.file_calls.push_back(what);
      if (options_.at_file_call) options_.at_file_call(what, false);
    }
    pending_[pid] = p;
  }

  // Whether the call the thread has entered is a counted IPC call, whose
  // exit must be seen.
  bool wants_exit(pid_t pid) const {
    const auto it = pending_.find(pid);
    return it != pending_.end() && it->second.ipc_index >= 0;
  }

  // Gives the signal to pass on as the call returns, 0 for none.
  int exit(pid_t pid, std::int64_t rval, bool is_error) {
    auto it = pending_.find(pid);
    if (it == pending_.end()) return 0;
    // Taken out of the map before anything else, as a thread has one call open at a time and its
    // next entry must start afresh.
    Pending p = std::move(it->second);
    pending_.erase(it);
    if (p.ipc_index >= 0) return ipc_exit(pid, rval, p);
    if (p.injected) {
      // The kernel skipped the call, so there is no effect to record; only the chosen error has to
      // be put in place.
      set_result(pid, -options_.inject_errno);
      return 0;
    }
    if (p.file_call && options_.at_file_call) {
      options_.at_file_call(call_name(p.nr) + " " + (p.fd_path.empty() ? p.path : p.fd_path), true);
    }
    // A failed call changed no names or data that could be recorded, so it adds no step. The
    // callback above has already been told of it.
    if (is_error) return 0;
    const long nr = p.nr;
    if (!p.file_call) return 0;
    const std::string what = call_name(nr) + " " + (p.fd_path.empty() ? p.path : p.fd_path);
    if (nr == kOpen || nr == kCreat || nr == SYS_openat || nr == SYS_openat2) {
      // The flags sit in a different place for each call. openat2 passes a pointer to a struct
      // whose first 64-bit field is the flags; creat has none and implies these three.
      const int flags = nr == kCreat        ? (O_CREAT | O_TRUNC | O_WRONLY)
                        : nr == SYS_openat  ? static_cast<int>(p.args[2])
                        : nr == SYS_openat2 ? static_cast<int>(read_i64(pid, p.args[2]).value_or(0))
                                            : static_cast<int>(p.args[1]);
      // Identifies the file through the descriptor just returned, so a newly created file gets its
      // real key and a link is followed to what was opened.
      const auto now = key_of(proc(pid, "fd/" + std::to_string(rval)), true);
      if (!now) return 0;
      // Existence was noted at the entry, because by now the file is there either way. Opening an
      // existing file without truncating it records nothing.
      if (!p.existed) {
        add({FsOp::kCreate, p.path, {}, *now, 0, {}, what});
      } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
        add({FsOp::kTruncate, p.path, {}, *now, 0, {}, what});
      }
    } else if (nr == kMkdir || nr == SYS_mkdirat) {
      add({FsOp::kMkdir, p.path, {}, {}, 0, {}, what});
    } else if (nr == kRename || nr == SYS_renameat || nr == SYS_renameat2) {
      add({FsOp::kRename, p.path, p.path2, p.key, 0, {}, what});
    } else if (nr == kUnlink || (nr == SYS_unlinkat && !(p.args[2] & AT_REMOVEDIR))) {
      // unlinkat serves both purposes: without AT_REMOVEDIR it is an unlink, and with it the call
      // falls through to the rmdir branch below.
      add({FsOp::kUnlink, p.path, {}, p.key, 0, {}, what});
    } else if (nr == kRmdir || nr == SYS_unlinkat) {
      add({FsOp::kRmdir, p.path, {}, {}, 0, {}, what});
    } else if (nr == SYS_ftruncate) {
      add({FsOp::kTruncate, p.fd_path, {}, p.fd_key, p.args[1], {}, what});
    } else if (nr == kTruncatePath) {
      add({FsOp::kTruncate, p.path, {}, p.key, p.args[1], {}, what});
    } else if (nr == SYS_fsync || nr == SYS_fdatasync) {
      // Syncing a folder makes its names durable, syncing a file its data, so the two become
      // different steps.
      if (p.fd_is_dir) {
        add({FsOp::kDirSync, p.fd_path, {}, {}, 0, {}, what});
      } else {
        add({FsOp::kFsync, p.fd_path, {}, p.fd_key, 0, {}, what});
      }
    } else if (is_write_call(nr) && rval > 0) {
      const int fd = static_cast<int>(nr == SYS_copy_file_range ? p.args[2] : p.args[0]);
      std::optional<std::uint64_t> offset;
      if (nr == SYS_pwrite64 || nr == SYS_pwritev || nr == SYS_pwritev2) {
        offset = p.args[3];
      } else if (nr == SYS_copy_file_range && p.args[3] != 0) {
        // The kernel has already advanced the offset in the program's memory. If it now reads 120
        // after 20 bytes were copied, the write began at 100.
        if (const auto after = read_i64(pid, p.args[3])) offset = static_cast<std::uint64_t>(*after - rval);
      } else if (const auto pos = fd_pos(pid, fd)) {
        // The position now stands after the written bytes, so a position of 150 after a write of
        // 50 gives offset 100. For an append this also yields where the data really landed.
        offset = *pos - static_cast<std::uint64_t>(rval);
      }
      // Tests the output descriptor itself, because fd_path may hold the input's path for
      // copy_file_range.
      if (!offset || !watched(read_link(proc(pid, "fd/" + std::to_string(fd)))))
        return 0;  // a read side only
      add({FsOp::kWrite,
           p.fd_path,
           {},
           p.fd_key,
           *offset,
           read_back(pid, fd, *offset, static_cast<std::size_t>(rval)),
           what});
    }
    return 0;
  }

 private:
  void add(FsOp op) { result_.ops.push_back(std::move(op)); }

  // A counted IPC call's entry: recorded, and skipped when it is the one to
  // fail. False when the call is not a counted one.
  bool ipc_entry(pid_t pid, long nr, const std::uint64_t* args, Pending& p) {
    if (options_.ipc_calls.empty()) return false;
    // The marker sets both the phase and the one thread it applies to; a phase of 0 ends the
    // counting. Returning true keeps it out of the file handling without giving it an index.
    if (nr == kPhaseMarkSyscall) {
      phase_ = static_cast<long>(args[0]);
      phase_tid_ = pid;
      return true;
    }
    // Arms once only, so repeating the call does not raise the phase again. The phase goes from 0
    // to 1, or from 1 to 2 when counting began at the start. The arming call goes on through the
    // tests below, so it is itself counted if it is in ipc_calls.
    if (nr == options_.ipc_arm_at && !armed_) {
      armed_ = true;
      ++phase_;
      phase_tid_ = 0;  // every thread
    }
    if (phase_ == 0 || (phase_tid_ != 0 && phase_tid_ != pid)) return false;
    if (std::find(options_.ipc_calls.begin(), options_.ipc_calls.end(), nr) == options_.ipc_calls.end())
      return false;
    IpcCall call;
    if (!describe_ipc(pid, nr, args, call)) return false;
    call.nr = nr;
    call.phase = phase_;
    call.tid = pid;
    std::memcpy(call.args, args, sizeof call.args);
    // The index the record will have once it is pushed below. It is also the ordinal compared for
    // injection, so nothing may be pushed in between.
    p.ipc_index = static_cast<long>(result_.ipc_calls.size());
    if (p.ipc_index == options_.ipc_inject_at && skip_call(pid)) {
      call.injected = true;
      result_.ipc_injected = p.ipc_index;
    }
    // Called before the call is stored, with injected already decided but the result still 0,
    // since the call has not run.
    if (options_.on_ipc_call) options_.on_ipc_call(pid, call);
    result_.ipc_calls.push_back(std::move(call));
    return true;
  }

  // Completes the record made at the entry. An ordinary result is stored as the kernel gave it;
  // for a skipped call the negative errno goes both into the record and into the thread's
  // registers.
  int ipc_exit(pid_t pid, std::int64_t rval, const Pending& p) {
    IpcCall& call = result_.ipc_calls[static_cast<std::size_t>(p.ipc_index)];
    if (!call.injected) {
      call.result = rval;
      return 0;
    }
    call.result = -options_.ipc_inject_errno;
    set_result(pid, call.result);
    // A signal sent now is delivered as the call returns, its handler
    // running before the program sees the error (ptrace cannot be trusted
    // to inject one at a system-call stop).
    if (options_.ipc_inject_signal != 0) ::syscall(SYS_tkill, pid, options_.ipc_inject_signal);
    return 0;
  }

  // The name used in file_calls and in FsOp::call. Numbers outside the table come out as "syscall
  // N".
  static std::string call_name(long nr) {
    static const std::map<long, const char*> names = {
        {kOpen, "open"},
        {kCreat, "creat"},
        {SYS_openat, "openat"},
        {SYS_openat2, "openat2"},
        {kMkdir, "mkdir"},
        {SYS_mkdirat, "mkdirat"},
        {kRename, "rename"},
        {SYS_renameat, "renameat"},
        {SYS_renameat2, "renameat2"},
        {kUnlink, "unlink"},
        {SYS_unlinkat, "unlinkat"},
        {kRmdir, "rmdir"},
        {SYS_write, "write"},
        {SYS_writev, "writev"},
        {SYS_pwrite64, "pwrite64"},
        {SYS_pwritev, "pwritev"},
        {SYS_pwritev2, "pwritev2"},
        {SYS_copy_file_range, "copy_file_range"},
        {SYS_ftruncate, "ftruncate"},
        {kTruncatePath, "truncate"},
        {SYS_fsync, "fsync"},
        {SYS_fdatasync, "fdatasync"},
        {SYS_close, "close"},
        {SYS_fchmod, "fchmod"},
    };
    const auto it = names.find(nr);
    return it != names.end() ? it->second : "syscall " + std::to_string(nr);
  }

  const TraceOptions& options_;
  TraceResult& result_;
  // Keyed by thread, since several threads may each be inside a call at once. With the seccomp
  // filter, an entry whose exit is not followed stays until the thread's next entry replaces it.
  std::map<pid_t, Pending> pending_;
  long phase_ = 0;
  // 0 stands for every thread; otherwise only this thread's calls are counted.
  pid_t phase_tid_ = 0;
  bool armed_ = false;
};

}  // namespace

// The slash in each prefix keeps siblings out: "/var/www/a" is watched, "/var/www2/a" is not.
bool watched(const std::string& path) {
  return path == "/var/www" || path == "/qorn" || path.starts_with("/var/www/") || path.starts_with("/qorn/");
}

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
// 0 makes trace_program do without the filter and stop at every call instead.
constexpr std::uint32_t kAuditArch = 0;
#endif

// A program traced for its IPC calls only stops at those (and at the phase
// marker and the arming call), through a seccomp filter that hands them to
// the tracer: every other call runs untraced, at full speed.
bool stop_at_only(const std::vector<long>& numbers) {
  std::vector<sock_filter> code;
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Call numbers mean something only for one architecture, so this is tested before the number is.
  // A match jumps over the ALLOW; calls of any other architecture run untraced.
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // A match jumps over the remaining tests and the ALLOW, to the TRACE.
    const auto skip = static_cast<unsigned char>(numbers.size() - i);
    // With three numbers the distances are 3, 2 and 1: the first match passes two tests and the
    // ALLOW, the last passes only the ALLOW.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(numbers[i]), skip, 0));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  // The kernel lets an unprivileged process install a filter only after it has given up gaining
  // privileges, so the order of these two calls matters.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

TraceResult trace_program(const std::vector<std::string>& argv, const TraceOptions& options) {
  // Only IPC calls wanted: the program stops at nothing else.
  const bool ipc_only = !options.record_files && !options.ipc_calls.empty() && kAuditArch != 0;
  std::vector<long> stops = options.ipc_calls;
  // Always added, since without a stop at the marker the recorder would never learn that a phase
  // began or ended.
  stops.push_back(kPhaseMarkSyscall);
  if (options.ipc_arm_at >= 0) stops.push_back(options.ipc_arm_at);
  TraceResult result;
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which stay in place for the whole call. execv takes
  // non-const pointers but does not change the text.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) {
    result.error = "fork failed";
    return result;
  }
  if (child == 0) {
    if (options.stdin_fd >= 0) ::dup2(options.stdin_fd, 0);
    if (options.stdout_fd >= 0) ::dup2(options.stdout_fd, 1);
    if (options.stderr_fd >= 0) {
      ::dup2(options.stderr_fd, 2);
    } else {
      // What the program prints is of no interest here.
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
    }
    // Done after the standard streams, so an entry here whose target is 0, 1 or 2 replaces what
    // was set above.
    for (const auto& [from, to] : options.dup_fds) ::dup2(from, to);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    // Installed once the tracer is ready to take the stops it asks for.
    if (ipc_only && !stop_at_only(stops)) std::_Exit(126);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  // Waits for the child's own SIGSTOP, which proves that it is traced and has not yet gone on to
  // the filter or the exec.
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    result.error = "the traced program did not stop";
    return result;
  }
  // TRACESYSGOOD marks system-call stops with 0x80, EXITKILL ends the program if the tracer dies,
  // and the fork, vfork and clone options attach new processes and threads by themselves.
  // TRACESECCOMP must be set before the filter exists, as a call handed to a tracer that did not
  // ask for it fails with ENOSYS.
  const long trace_options = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEFORK |
                             PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                             (ipc_only ? PTRACE_O_TRACESECCOMP : 0);
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, trace_options) != 0) {
    result.error = std::string("PTRACE_SETOPTIONS: ") + std::strerror(errno);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return result;
  }
  Recorder recorder(options, result);
  // Without the filter every call stops; with it, a thread runs on until
  // the filter stops it, and on to the exit only of a counted call.
  const auto resume = [&](pid_t pid, bool seccomp_stop, int sig) {
    const bool to_exit = !ipc_only || (seccomp_stop && recorder.wants_exit(pid));
    ::ptrace(to_exit ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr, sig);
  };
  // Only the presence of a key matters: it tells a thread's first stop from later ones, and the
  // loop ends when the map is empty.
  std::map<pid_t, bool> live = {{child, true}};
  // Signal 0 drops the SIGSTOP, which only served to line the two processes up.
  resume(child, false, 0);
  std::thread during;
  // The callback gets a thread of its own because ptrace requests must come from the thread that
  // traces, and that one is busy in the loop below.
  if (options.during) during = std::thread(options.during, child);

  while (!live.empty()) {
    // __WALL also reports threads made with clone, which a plain waitpid would leave out.
    const pid_t pid = ::waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      live.erase(pid);
      // Only the first process decides the reported status; the ends of its children and threads
      // just shrink the map.
      if (pid == child) result.status = status;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const bool known = live.count(pid) != 0;
    // A new thread may stop before its parent's clone event arrives, so it is added at whichever
    // stop is seen first.
    live[pid] = true;
    const int sig = WSTOPSIG(status);
    int deliver = 0;
    bool seccomp_stop = false;
    // SIGTRAP is 5, so a system-call stop shows as 0x85 and can't be confused with a real SIGTRAP
    // meant for the program.
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      // The kernel itself says whether this is an entry or an exit, so no toggle has to be kept
      // per thread.
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0) {
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
          recorder.entry(pid, static_cast<long>(info.entry.nr), info.entry.args);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
          deliver = recorder.exit(pid, info.exit.rval, info.exit.is_error != 0);
        }
      }
    } else if (sig == SIGTRAP && (status >> 16) == PTRACE_EVENT_SECCOMP) {
      // The filter's stop: the entry of a call the tracer asked for.
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
        recorder.entry(pid, static_cast<long>(info.seccomp.nr), info.seccomp.args);
        seccomp_stop = true;
      }
    } else if (sig == SIGTRAP && (status >> 16) != 0) {
      // fork, clone or exec event: nothing to pass on
    } else if (sig == SIGSTOP && !known) {
      // a new child's first stop
    } else {
      // A real signal for the program, handed back by resume so that tracing does not change how
      // it is handled.
      deliver = sig;
    }
    resume(pid, seccomp_stop, deliver);
  }
  // The client may outlast the program, so the result is returned only once its thread is done.
  if (during.joinable()) during.join();
  return result;
}

}  // namespace qorn::crash

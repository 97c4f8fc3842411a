// Records what a real program does to the files under /var/www and /qorn,
// by tracing its system calls with ptrace: the responder is linked
// statically, so nothing short of a tracer sees its calls. The tracer can
// also fail one of those calls, to see how the program copes. The same
// tracer records and fails the program's IPC calls (System V shared
// memory, semaphores and queues, futex waits) for tests/ipc_faults.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qorn::crash {

// A file's identity: device and inode number.
struct FileKey {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  auto operator<=>(const FileKey&) const = default;
};

// One step that a file system may or may not have made durable when the
// power goes.
struct FsOp {
  enum Kind {
    kCreate,    // path: a new regular file, key
    kMkdir,     // path
    kWrite,     // key, offset, bytes (as they stood in the file just after)
    kTruncate,  // key, offset = new length
    kFsync,     // key: data of the file
    kDirSync,   // path: names in the folder
    kRename,    // path -> path2, key of the moved file
    kUnlink,    // path
    kRmdir,     // path
    kSyncAll,   // sync(): everything so far
    kReply,     // the program wrote to a socket: the answer left
  };
  Kind kind;
  std::string path;
  std::string path2;
  FileKey key;
  std::uint64_t offset = 0;
  std::string bytes;
  // What the call was, as "openat /var/www/images/x", for the reports.
  std::string call;
};

// A system call number that no kernel has. A traced program makes it, with
// a phase number as its argument, to say where its counted part starts:
// the IPC calls of the thread that marked are counted while its phase is
// not 0. Untraced, the call fails with ENOSYS and does nothing.
inline constexpr long kPhaseMarkSyscall = 4095;

// One IPC call as the tracer saw it.
struct IpcCall {
  long nr = -1;
  std::string name;    // "semtimedop", "msgrcv", "futex wait", ...
  std::string detail;  // its arguments, decoded for the reports
  long phase = 0;
  pid_t tid = 0;
  std::uint64_t args[6] = {};
  bool blocking = false;  // it may wait (no IPC_NOWAIT; a futex wait)
  bool timed = false;     // it waits with a time limit
  long result = 0;        // what the program got: the value, or -errno
  bool injected = false;
};

struct TraceOptions {
  // Fail the file call of this ordinal (counted over the calls that touch
  // /var/www or /qorn) with -inject_errno instead of running it.
  long inject_at = -1;
  int inject_errno = 0;
  // The traced program's standard input (a listening socket for FastCGI).
  int stdin_fd = -1;
  // Runs on its own thread once the program is started (a client); the
  // tracing ends when every traced process has ended.
  std::function<void(pid_t)> during;
  // Runs at the entry (before the call runs) and at the exit of each file
  // call, named as in file_calls, while the program waits in that call: a
  // test changes the files at the very step it chooses.
  std::function<void(const std::string& call, bool at_exit)> at_file_call;
  // False: no file call is recorded (a program that writes no watched
  // file, traced for its IPC calls only). With IPC calls asked for, the
  // program then stops at those alone, through a seccomp filter.
  bool record_files = true;
  // Where the program's standard output and error go: -1 keeps standard
  // output as this process has it and sends standard error to /dev/null.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // More descriptors for the program: each first made the second.
  std::vector<std::pair<int, int>> dup_fds;

  // IPC calls: the system call numbers that count (of SYS_futex only the
  // waits). Counted in the thread that marked a phase (kPhaseMarkSyscall),
  // or, for a program that marks none, in every thread: from its start in
  // phase 1 when ipc_count_from_start, and once it has made the call
  // ipc_arm_at in the next phase.
  std::vector<long> ipc_calls;
  bool ipc_count_from_start = false;
  long ipc_arm_at = -1;
  // Fail the counted IPC call of this ordinal with -ipc_inject_errno
  // instead of running it; ipc_inject_signal, when not 0, is sent to the
  // thread as the call returns (the signal that interrupted it, for EINTR).
  long ipc_inject_at = -1;
  int ipc_inject_errno = 0;
  int ipc_inject_signal = 0;
  // Told of each counted call at its entry, on the tracing thread; must
  // not block.
  std::function<void(pid_t, const IpcCall&)> on_ipc_call;
};

struct TraceResult {
  std::vector<FsOp> ops;
  // Every call that touched the watched folders, in order: the candidates
  // for injection.
  std::vector<std::string> file_calls;
  std::string injected;  // the call that was failed, empty when none
  // The counted IPC calls in order, and the one that was failed (its
  // ordinal, -1 when none).
  std::vector<IpcCall> ipc_calls;
  long ipc_injected = -1;
  int status = -1;       // the program's wait status
  std::string error;     // why tracing failed, empty when it worked
};

// Starts argv traced and records until it and its children have ended.
TraceResult trace_program(const std::vector<std::string>& argv, const TraceOptions& options);

// True for paths under the watched folders.
bool watched(const std::string& path);

}  // namespace qorn::crash

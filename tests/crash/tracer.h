// Records what a real program does to the files under /var/www and /qorn,
// by tracing its system calls with ptrace: the responder is linked
// statically, so nothing short of a tracer sees its calls. The tracer can
// also fail one of those calls, to see how the program copes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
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
};

struct TraceResult {
  std::vector<FsOp> ops;
  // Every call that touched the watched folders, in order: the candidates
  // for injection.
  std::vector<std::string> file_calls;
  std::string injected;  // the call that was failed, empty when none
  int status = -1;       // the program's wait status
  std::string error;     // why tracing failed, empty when it worked
};

// Starts argv traced and records until it and its children have ended.
TraceResult trace_program(const std::vector<std::string>& argv, const TraceOptions& options);

// True for paths under the watched folders.
bool watched(const std::string& path);

}  // namespace qorn::crash

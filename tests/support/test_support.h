// Helpers shared by the tests. Every test already runs inside qorn_sandbox
// (private IPC, mount and PID namespaces), so the device's fixed keys and
// paths are the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace qorn::test {

// True when this process runs inside the test sandbox (tmpfs over /qorn).
bool in_sandbox();

// Puts /var/www and /qorn back as the sandbox made them: anything mounted
// over /var/www/images taken off, every file and folder removed, and an
// empty /var/www/images. False (with a failure added) when that cannot be
// done, or outside the sandbox, where these are the machine's own folders.
bool fresh_device_folders();

// Removes every System V segment, semaphore set and message queue of this
// IPC namespace. False (with a failure added) outside the sandbox, whose
// namespace is the test's own, or when one cannot be removed.
bool remove_all_ipc();

// Whole file as bytes; empty string when it cannot be read.
std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Captures what is written to one of this process's standard streams
// (STDOUT_FILENO or STDERR_FILENO) from construction to take(): the
// descriptor itself is pointed at a temporary file with dup2, so writes
// through stdio, write(2) and children forked meanwhile are all caught.
class StreamCapture {
 public:
  explicit StreamCapture(int fd);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  // Puts the stream back and returns what was written; "" after the first call.
  std::string take();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

// What fn wrote to standard error (or output) while it ran.
std::string capture_stderr(const std::function<void()>& fn);
std::string capture_stdout(const std::function<void()>& fn);

struct ChildRun {
  int status;       // the child's exit code, 128 + signal when killed, -1 when it outran the bound
  std::string out;  // what it wrote to standard output
  std::string err;  // what it wrote to standard error
};
// Runs fn in a forked child (fresh process-local state of its own, shared
// kernel objects) that exits with fn's result; its two standard streams are
// captured. A child still running at the bound is killed.
ChildRun run_child(const std::function<int()>& fn,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits for pid with a bound; returns its raw wait status, or -1 after
// killing it with SIGKILL when the bound ran out.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit);

// True when a forked child of this process runs. Always true natively;
// under qemu-user it is probed once, because the emulator on some kernels
// cannot run the child of a fork (the child spins forever before its first
// instruction).
bool fork_supported();

// Scheduler state letter of a process or thread of this PID namespace ('S':
// asleep in a blocking call, 'R' running, 'Z' ended), or 0 when unknown.
char task_state(pid_t tid);

// Waits with a bound until the task is asleep ('S'). A test uses it after
// the task said it is about to make one blocking call: asleep then means
// blocked in that call, not merely slow to get there.
bool wait_until_asleep(pid_t tid, std::chrono::milliseconds limit);

// True when the test runs under qemu-user (the cross build's suites).
bool under_emulator();

// Path of a program built beside the test executable (build/bin).
std::string bin_path(const std::string& name);

}  // namespace qorn::test

// Skips a test that needs real child processes where the emulator cannot
// run them; the reason shows in the test's output.
#define QORN_REQUIRE_FORK()                                                     \
  do {                                                                         \
    if (!::qorn::test::fork_supported())                                       \
      GTEST_SKIP() << "forked children do not run under this qemu-user";      \
  } while (0)

// Skips a test that kills the holder of a robust mutex: qemu-user does not
// emulate the kernel's robust-futex owner list.
#define QORN_REQUIRE_ROBUST_LIST()                                              \
  do {                                                                         \
    if (::qorn::test::under_emulator())                                        \
      GTEST_SKIP() << "qemu-user does not emulate the robust-mutex owner list"; \
  } while (0)

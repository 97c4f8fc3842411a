// Starting and waiting for child programs: one way for the tools, the tests
// and the benchmarks. posix_spawn rather than fork and exec, because it also
// works under qemu-user, where a forked child of an emulated program may
// never run. Header-only and libc-only; never installed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <string>
#include <vector>

extern "C" char** environ;

namespace qorn {

// Where a child's standard streams go; a negative descriptor or a null path
// leaves the stream as this process has it.
struct ChildIo {
  int stdin_fd = -1;                  // made the child's descriptor 0
  const char* stdout_path = nullptr;  // created or truncated
  const char* stderr_path = nullptr;  // created or truncated
  int stderr_fd = -1;                 // made the child's descriptor 2 (instead of a path)
};

// Starts argv[0] (looked up on PATH when it has no slash) with this
// environment. Gives the child's pid, or -1 with errno set when it could
// not be started.
inline pid_t spawn_child(char* const* argv, const ChildIo& io = {}) noexcept {
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  int rc = 0;
  if (io.stdin_fd >= 0) rc = ::posix_spawn_file_actions_adddup2(&actions, io.stdin_fd, 0);
  if (rc == 0 && io.stdout_path)
    rc = ::posix_spawn_file_actions_addopen(&actions, 1, io.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (rc == 0 && io.stderr_fd >= 0) rc = ::posix_spawn_file_actions_adddup2(&actions, io.stderr_fd, 2);
  if (rc == 0 && io.stderr_path && io.stderr_fd < 0)
    rc = ::posix_spawn_file_actions_addopen(&actions, 2, io.stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

inline pid_t spawn_child(const std::vector<std::string>& argv, const ChildIo& io = {}) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return spawn_child(args.data(), io);
}

// Waits for the child to end, for at most limit_ms milliseconds (a negative
// limit waits as long as it takes). Gives its raw wait status; when the
// bound runs out the child is killed with SIGKILL, reaped, and -1 is given.
inline int wait_child(pid_t pid, int limit_ms = -1) noexcept {
  int status = 0;
  if (limit_ms < 0) {
    for (;;) {
      if (::waitpid(pid, &status, 0) == pid) return status;
      if (errno != EINTR) return -1;
    }
  }
  // Polled in short steps: a bounded wait for one child needs no signal
  // handler, which a test or tool could not share.
  timespec step{0, 2'000'000};
  for (long waited_us = 0; waited_us <= limit_ms * 1000L; waited_us += 2000) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    ::nanosleep(&step, nullptr);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

// Asks the child to end (SIGTERM) and waits for it, at most limit_ms before
// SIGKILL. Gives its raw wait status, or -1 when it had to be killed.
inline int stop_child(pid_t pid, int limit_ms) noexcept {
  ::kill(pid, SIGTERM);
  return wait_child(pid, limit_ms);
}

// The exit code a shell would show for a wait status: the status the child
// gave, 128 + the signal that ended it, or -1 for a failed wait (-1).
inline int exit_code(int status) noexcept {
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qorn

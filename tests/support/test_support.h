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

// Whole file as bytes; empty string when it cannot be read.
std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Runs fn in a forked child and returns its exit status (or 128 + signal).
// The child exits with fn's result.
int run_in_child(const std::function<int()>& fn);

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

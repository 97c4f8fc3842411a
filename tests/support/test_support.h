// Helpers shared by the tests. Every test already runs inside qorn_sandbox
// (private IPC, mount and PID namespaces), so the device's fixed keys and
// paths are the test's own.
#pragma once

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

// Path of a program built beside the test executable (build/bin).
std::string bin_path(const std::string& name);

}  // namespace qorn::test

// Runs the tools under test as real child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace qorn::test {

struct ToolRun {
  int exit_code = -1;  // -1: killed after the time limit, 128 + n: signal n
  std::string out;
  std::string err;
};

// Starts bin/<tool> with args, its standard output and error going to files
// under /qorn; returns the child's pid.
pid_t start_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& out_path,
                 const std::string& err_path);

// Runs bin/<tool> to its end (killed after limit) and collects its output.
ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// Exit code from a wait status as ToolRun reports it.
int exit_code_of(int status);

}  // namespace qorn::test

// The tools are separate programs: under qemu-user a test can neither fork
// reliably nor exec a program of the emulated architecture.
#define QORN_REQUIRE_TOOL_PROCESSES()                                                  \
  do {                                                                                 \
    if (::qorn::test::under_emulator())                                                \
      GTEST_SKIP() << "the tools run as child programs, which qemu-user cannot start"; \
  } while (0)

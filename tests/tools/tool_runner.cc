/*
 * Starts a tool with its output sent to files, waits for it within a time limit and reads the
 * files back afterwards, so no pipe needs draining while it runs.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process.h"
#include "test_support.h"

namespace qorn::test {

pid_t start_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& out_path,
                 const std::string& err_path) {
  std::vector<std::string> argv{bin_path(tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_child(argv, {.stdout_path = out_path.c_str(), .stderr_path = err_path.c_str()});
}

int exit_code_of(int status) { return exit_code(status); }

ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args,
                 std::chrono::milliseconds limit) {
  static int serial = 0;
  // The pid separates concurrent test processes and the serial separates runs within one: pid 1234
  // uses run1234_0, then run1234_1.
  std::string base = "/qorn/run" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
  pid_t pid = start_tool(tool, args, base + ".out", base + ".err");
  ToolRun r;
  if (pid < 0) {
    r.exit_code = 127;  // as a shell reports a program it could not start
    return r;
  }
  r.exit_code = exit_code_of(wait_bounded(pid, limit));
  // Read only after the wait, or output still being written would be missed.
  r.out = read_file(base + ".out");
  r.err = read_file(base + ".err");
  return r;
}

}  // namespace qorn::test

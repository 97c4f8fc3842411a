#include "tool_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace qorn::test {

pid_t start_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& out_path,
                 const std::string& err_path) {
  std::string path = bin_path(tool);
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int exit_code_of(int status) {
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args,
                 std::chrono::milliseconds limit) {
  static int serial = 0;
  std::string base = "/qorn/run" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
  pid_t pid = start_tool(tool, args, base + ".out", base + ".err");
  ToolRun r;
  r.exit_code = exit_code_of(wait_bounded(pid, limit));
  r.out = read_file(base + ".out");
  r.err = read_file(base + ".err");
  return r;
}

}  // namespace qorn::test

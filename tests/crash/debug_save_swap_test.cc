// A full debug log is saved from the file the writer judged full, never
// from what its name stands for by the time of the copy.
//
// Another member of the log folders' group may swap qorn1.log the moment
// the writer has opened it: rename a file of its own over the name, or put
// a link to a root-only file there. The writer runs traced, and the swap
// is made while it waits in a chosen call, so the race is won every time:
// right after the open of the name, or as the save begins (the writer's
// first call in the log directory).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "tracer.h"

namespace qorn::test {
namespace {

using crash::trace_program;
using crash::TraceOptions;
using crash::TraceResult;

const std::string kLog = "/var/www/qorn1.log";
const std::string kElog = "/var/www/elog";
constexpr std::size_t kFull = 4194304;

// Whole lines up to just past the full size, as the pair's writers leave
// a file that they judge full at its next line.
std::string full_log() {
  std::string out;
  for (int n = 0; out.size() < kFull; ++n)
    out += "[2024-05-01 10:00:00] the judged file " + std::to_string(n) + "\n";
  return out;
}

std::string secret_bytes() {
  std::string out;
  for (int n = 0; n < 200; ++n) out += "root-only secret " + std::to_string(n) + "\n";
  return out;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.push_back(entry.path().filename());
  return names;
}

// How the name is swapped.
enum class Swap { kRenameOver, kLinkToSecret };
// When: in the writer's open of the name, as it returns; or as the writer
// enters its first call in the log directory (the save's start).
enum class Moment { kOpened, kSaveBegins };

struct Case {
  const char* name;
  Swap swap;
  Moment moment;
};

const Case kCases[] = {
    {"a file renamed over the name as it is opened", Swap::kRenameOver, Moment::kOpened},
    {"a link to a secret put at the name as it is opened", Swap::kLinkToSecret, Moment::kOpened},
    {"a file renamed over the name as the save begins", Swap::kRenameOver, Moment::kSaveBegins},
    {"a link to a secret put at the name as the save begins", Swap::kLinkToSecret, Moment::kSaveBegins},
};

TEST(DebugLogSave, CopiesTheFileItJudgedWhateverTheNameBecomes) {
  const std::string judged = full_log();
  const std::string secret = secret_bytes();
  // A root-only file outside the log folders, the target of the link; and a
  // file in /var/www of the same bytes, to be renamed over the name.
  const std::string secret_path = "/qorn/secret";
  const std::string swap_in = "/var/www/swap-in.log";
  // A row stopped by a failed ASSERT does not stop the others.
  const auto run_case = [&](const Case& c) {
    ASSERT_TRUE(fresh_device_folders());
    ASSERT_TRUE(remove_all_ipc());
    ASSERT_EQ(0, ::mkdir(kElog.c_str(), 0777));
    ASSERT_TRUE(write_file(kLog, judged));
    ASSERT_TRUE(write_file(secret_path, secret));
    ASSERT_EQ(0, ::chmod(secret_path.c_str(), 0600));
    ASSERT_TRUE(write_file(swap_in, secret));
    ASSERT_EQ(0, ::chmod(swap_in.c_str(), 0600));

    bool opened = false;
    bool swapped = false;
    std::string swap_error;
    const auto swap_now = [&] {
      swapped = true;
      if (c.swap == Swap::kRenameOver) {
        if (::rename(swap_in.c_str(), kLog.c_str()) != 0) swap_error = "rename failed";
      } else if (::unlink(kLog.c_str()) != 0 || ::symlink(secret_path.c_str(), kLog.c_str()) != 0) {
        swap_error = "link failed";
      }
    };
    TraceOptions options;
    options.at_file_call = [&](const std::string& call, bool at_exit) {
      if (swapped) return;
      if (call == "openat " + kLog) {
        if (at_exit) opened = true;
        if (at_exit && c.moment == Moment::kOpened) swap_now();
      } else if (opened && !at_exit && c.moment == Moment::kSaveBegins &&
                 call.find(" " + kElog) != std::string::npos) {
        swap_now();
      }
    };
    // One debug line, target the pair, qorn1.log current: a process of
    // the device writing through qorn_debug_print.
    const TraceResult run = trace_program({bin_path("crash_explore"), "log", "debug"}, options);
    ASSERT_EQ("", run.error);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "writer status " << run.status;
    ASSERT_TRUE(swapped) << "the writer never reached the chosen call";
    ASSERT_EQ("", swap_error);

    // One saved copy, of exactly the judged bytes.
    std::vector<std::string> saved;
    for (const std::string& name : files_in(kElog)) {
      const std::string bytes = read_file(kElog + "/" + name);
      EXPECT_EQ(std::string::npos, bytes.find("root-only secret"))
          << kElog << "/" << name << " holds the secret";
      if (name.starts_with("qornEvent")) saved.push_back(name);
    }
    ASSERT_EQ(1u, saved.size()) << "saved copies in " << kElog;
    const std::string copy = read_file(kElog + "/" + saved[0]);
    EXPECT_EQ(judged.size(), copy.size());
    // Compared without printing megabytes when they differ.
    EXPECT_TRUE(copy == judged) << saved[0] << " is not the judged file; its first line: "
                                << copy.substr(0, std::min<std::size_t>(80, copy.find('\n')));

    // The secret and the swapped-in file are as they were, and the writer
    // went on into the other file of the pair.
    EXPECT_TRUE(read_file(secret_path) == secret);
    struct stat st {};
    ASSERT_EQ(0, ::stat(secret_path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    if (c.swap == Swap::kRenameOver) {
      EXPECT_TRUE(read_file(kLog) == secret);
    }
    EXPECT_NE(std::string::npos, read_file("/var/www/qorn2.log").find("line after the switch"));
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    run_case(c);
  }
}

}  // namespace
}  // namespace qorn::test

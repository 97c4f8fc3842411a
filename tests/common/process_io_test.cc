// The process helper and write_all, against real children, pipes and files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "test_support.h"

namespace qorn::test {
namespace {

// What the child gave back, as a shell shows it, for every way a child ends.
TEST(SpawnChild, ExitCodeIsTheChildsStatusOrItsSignal) {
  const struct {
    const char* script;
    int code;
  } rows[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    const pid_t pid = spawn_child({"sh", "-c", row.script});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(row.code, exit_code(wait_child(pid, 20'000)));
  }
  EXPECT_EQ(-1, exit_code(-1));
}

TEST(SpawnChild, AProgramThatIsNotThereIsNotStarted) {
  errno = 0;
  EXPECT_EQ(-1, spawn_child({"/nonexistent/qorn-program"}));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, spawn_child({"qorn-no-such-program-on-path"}));
  EXPECT_EQ(-1, spawn_child(std::vector<std::string>{}));
}

// Standard input from a descriptor, output and error into files that are
// truncated first; what is not redirected stays this process's.
TEST(SpawnChild, RedirectsTheStandardStreams) {
  char templ[] = "/tmp/qorn-spawn-XXXXXX";
  ASSERT_TRUE(::mkdtemp(templ));
  const std::string dir = templ;
  const std::string out = dir + "/out";
  const std::string err = dir + "/err";
  ASSERT_TRUE(write_file(out, std::string(1000, 'x')));
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ASSERT_TRUE(write_all(write_end.get(), "from the pipe", 13));
  write_end.reset();

  const pid_t pid =
      spawn_child({"sh", "-c", "cat; echo; echo to error >&2"},
                  {.stdin_fd = read_end.get(), .stdout_path = out.c_str(), .stderr_path = err.c_str()});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, exit_code(wait_child(pid, 20'000)));
  EXPECT_EQ("from the pipe\n", read_file(out));
  EXPECT_EQ("to error\n", read_file(err));

  // Standard error into a descriptor instead, which wins over a path.
  int err_pipe[2];
  ASSERT_EQ(0, ::pipe2(err_pipe, O_CLOEXEC));
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);
  const pid_t to_pipe = spawn_child({"sh", "-c", "echo into the pipe >&2"},
                                    {.stderr_path = err.c_str(), .stderr_fd = err_write.get()});
  ASSERT_GT(to_pipe, 0);
  err_write.reset();
  EXPECT_EQ(0, exit_code(wait_child(to_pipe, 20'000)));
  char said[64] = {};
  EXPECT_EQ(14, ::read(err_read.get(), said, sizeof said));
  EXPECT_STREQ("into the pipe\n", said);
  EXPECT_EQ("to error\n", read_file(err));
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  ::rmdir(dir.c_str());
}

// A child that outlives the bound is killed and reaped; one asked to stop
// ends by the signal it was sent.
TEST(WaitChild, BoundedWaitKillsAndReapsAndStopAsksFirst) {
  const pid_t slow = spawn_child({"sleep", "30"});
  ASSERT_GT(slow, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, wait_child(slow, 100));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(-1, ::kill(slow, 0));  // reaped: no zombie left behind
  EXPECT_EQ(ESRCH, errno);

  const pid_t quick = spawn_child({"sh", "-c", "exit 7"});
  ASSERT_GT(quick, 0);
  EXPECT_EQ(7, exit_code(wait_child(quick, 20'000)));

  const pid_t stopped = spawn_child({"sleep", "30"});
  ASSERT_GT(stopped, 0);
  EXPECT_EQ(128 + SIGTERM, exit_code(stop_child(stopped, 20'000)));
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

void on_alarm(int) {}

// Writes interrupted by a signal come back short; write_all must go on
// from the exact byte, across the pieces of an iovec, zero-length ones too.
TEST(WriteAll, ShortWritesGoOnFromTheRightByte) {
  const std::vector<std::string> pieces = {pattern(700'000, 1),   "", pattern(1, 2),
                                           pattern(1'300'000, 3), "", pattern(65'537, 4)};
  std::string want;
  std::vector<iovec> iov;
  for (const auto& p : pieces) {
    want += p;
    iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::string got;
  std::thread reader([&] {
    // The signal is for the writer; the reader never sees it.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    char buf[4096];
    // Slowly, so that the writer waits on a full pipe when the signal comes.
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (got.size() % 65536 < 4096) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  // A signal every millisecond, without restart: writes come back short.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_alarm;
  ::sigaction(SIGALRM, &sa, &old);
  itimerval every{{0, 1000}, {0, 1000}};
  ::setitimer(ITIMER_REAL, &every, nullptr);
  const bool ok = write_all(write_end.get(), iov.data(), static_cast<int>(iov.size()));
  const bool one_ok = write_all(write_end.get(), want.data(), want.size());
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  write_end.reset();
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(one_ok);
  EXPECT_EQ(2 * want.size(), got.size());
  EXPECT_TRUE(want + want == got);
}

TEST(WriteAll, NothingToWriteIsDoneAndAFailedWriteIsReported) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  iovec empty[2] = {{nullptr, 0}, {nullptr, 0}};
  EXPECT_TRUE(write_all(write_end.get(), empty, 2));
  EXPECT_TRUE(write_all(write_end.get(), empty, 0));
  EXPECT_TRUE(write_all(write_end.get(), "", 0));

  // No reader left: the pipe takes nothing.
  read_end.reset();
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  EXPECT_FALSE(write_all(write_end.get(), "lost", 4));
  ::sigaction(SIGPIPE, &old, nullptr);

  // A full disk and a descriptor that is not open.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_FALSE(write_all(full.get(), "no room", 7));
  EXPECT_FALSE(write_all(-1, "bad descriptor", 14));
}

}  // namespace
}  // namespace qorn::test

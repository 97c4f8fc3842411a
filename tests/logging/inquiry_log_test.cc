// Console print and the inquiry log.
#include <dirent.h>
#include <gtest/gtest.h>
#include <qorn/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "log_test_util.h"
#include "test_support.h"

namespace {

using qorn::test::file_exists;
using qorn::test::read_file;

constexpr char kInqLog[] = "/var/www/elog/qorn_inq.log";

std::string captured_stdout_of(const std::function<void()>& fn) {
  qorn::test::StreamCapture captured_out(STDOUT_FILENO);
  fn();
  std::fflush(stdout);
  return captured_out.take();
}

// The inquiry log off and the log directory gone, whatever ran before in
// this process.
void start_without_log_dir() {
  EXPECT_EQ(0, qorn_inq_log_enable(0));
  if (DIR* d = ::opendir("/var/www/elog")) {
    while (const dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        ::unlink(("/var/www/elog/" + std::string(e->d_name)).c_str());
    }
    ::closedir(d);
    ASSERT_EQ(0, ::rmdir("/var/www/elog"));
  }
}

TEST(FileExists, AnyKindOfEntry) {
  for (const char* p : {"/var/www/plain", "/var/www/link", "/var/www/fifo"}) ::unlink(p);
  ASSERT_TRUE(qorn::test::write_file("/var/www/plain", "x"));
  ASSERT_EQ(0, ::symlink("/var/www/plain", "/var/www/link"));
  ASSERT_EQ(0, ::mkfifo("/var/www/fifo", 0600));
  const struct {
    const char* path;
    int want;
  } cases[] = {
      {"/var/www", 1},
      {"/var/www/plain", 1},
      {"/var/www/link", 1},
      {"/var/www/fifo", 1},
      {"/var/www/none", 0},
      {"/var/www/none/x", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, qorn_file_exists(c.path)) << c.path;
}

TEST(InqPrint, NullFormatOnlyCreatesTheLogDirectory) {
  start_without_log_dir();
  ASSERT_FALSE(file_exists("/var/www/elog"));
  int rc = -1;
  std::string out = captured_stdout_of([&] { rc = qorn_inq_print(nullptr); });
  EXPECT_EQ(0, rc);
  EXPECT_EQ("", out);
  struct stat st {};
  ASSERT_EQ(0, ::stat("/var/www/elog", &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Already there: still 0.
  EXPECT_EQ(0, qorn_inq_print(nullptr));
}

TEST(InqPrint, WritesTheTextUnchangedAndReturnsZeroWhileOff) {
  start_without_log_dir();
  const std::string long_text(3000, 'L');
  const struct {
    const char* format;
    const char* arg;
    std::string want;
  } cases[] = {
      {"plain\n", "", "plain\n"},
      {"no newline", "", "no newline"},  // callers put their own line ends
      {"%s|", "50% off", "50% off|"},
      {"%s", long_text.c_str(), std::string(1023, 'L')},  // cut to the buffer
  };
  for (const auto& c : cases) {
    int rc = -1;
    std::string out = captured_stdout_of([&] { rc = qorn_inq_print(c.format, c.arg); });
    EXPECT_EQ(c.want, out) << c.format;
    EXPECT_EQ(0, rc);
  }
  EXPECT_FALSE(file_exists(kInqLog));  // off: nothing copied
}

// The on/off cycle: 1 starts a fresh file, 1 again empties it, 2 keeps the
// file and reopens it at the next print, 0 stops copying but keeps the file.
TEST(InqLog, EnableCycleFreshAppendAndOff) {
  auto print = [](const char* text) {
    int rc = 0;
    captured_stdout_of([&] { rc = qorn_inq_print("%s", text); });
    return rc;
  };
  start_without_log_dir();
  ASSERT_EQ(0, qorn_inq_print(nullptr));

  EXPECT_NE(0, qorn_inq_log_enable(1));
  EXPECT_EQ(0, qorn::logtest::file_size(kInqLog));
  EXPECT_GE(print("first period\n"), 0);

  EXPECT_NE(0, qorn_inq_log_enable(1));
  EXPECT_EQ(0, qorn::logtest::file_size(kInqLog)) << "the second start deletes the first period";
  EXPECT_GE(print("one"), 0);
  EXPECT_GE(print("two\n"), 0);

  EXPECT_EQ(0, qorn_inq_log_enable(2));  // closes the stream, keeps the file
  EXPECT_EQ("onetwo\n", read_file(kInqLog));
  EXPECT_GE(print("three\n"), 0);  // reopens for appending

  EXPECT_EQ(0, qorn_inq_log_enable(0));
  EXPECT_EQ("onetwo\nthree\n", read_file(kInqLog));
  EXPECT_EQ(0, print("not copied\n"));
  EXPECT_EQ(0, qorn_inq_log_enable(0));  // nothing open: still 0
  EXPECT_EQ("onetwo\nthree\n", read_file(kInqLog));
}

TEST(InqLog, WriteWithoutLogDirectoryIsDroppedAndRetried) {
  start_without_log_dir();
  ASSERT_FALSE(file_exists("/var/www/elog"));
  EXPECT_EQ(0, qorn_inq_log_write("lost\n"));
  ASSERT_EQ(0, qorn_inq_print(nullptr));
  EXPECT_GE(qorn_inq_log_write("kept\n"), 0);
  EXPECT_EQ(0, qorn_inq_log_enable(0));  // closes and flushes
  EXPECT_EQ("kept\n", read_file(kInqLog));
}

}  // namespace

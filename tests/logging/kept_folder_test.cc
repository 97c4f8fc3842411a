// The log folders a process keeps open for its lines, against a program
// that closes its descriptors (as a daemon does) and against a file system
// that gives a removed folder's inode number to a new one; and a save of a
// file that another process cuts shorter while it is copied.
//
// Two calls of the C library are stood in for in this program, each only
// while a test arms it: fstat, to report a new folder under the inode
// number of the folder it replaced (tmpfs never reuses one, other file
// systems do), and copy_file_range, to cut the file being copied at the
// moment the copy begins.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "log_test_util.h"
#include "test_support.h"

namespace {

// What fstat reports for one folder while armed: its inode number as that
// of another.
struct InodeAlias {
  std::atomic<bool> armed{false};
  dev_t dev = 0;
  ino_t from = 0;
  ino_t to = 0;
};
InodeAlias inode_alias;

// Where copy_file_range cuts the file it copies from (by its path, as
// another process would), and whether it then declines, so that the copy
// goes through a buffer instead.
struct CopyCut {
  std::atomic<bool> armed{false};
  const char* path = nullptr;
  off_t to = 0;
  bool decline = false;
};
CopyCut copy_cut;

}  // namespace

extern "C" int fstat(int fd, struct stat* st) {
  using Real = int (*)(int, struct stat*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fstat"));
  const int rc = real(fd, st);
  if (rc == 0 && inode_alias.armed.load() && st->st_dev == inode_alias.dev &&
      st->st_ino == inode_alias.from) {
    st->st_ino = inode_alias.to;
  }
  return rc;
}

extern "C" ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t len,
                                   unsigned flags) {
  using Real = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "copy_file_range"));
  if (copy_cut.armed.exchange(false)) {
    if (::truncate(copy_cut.path, copy_cut.to) != 0) std::abort();
    if (copy_cut.decline) {
      errno = EXDEV;
      return -1;
    }
  }
  return real(in, in_off, out, out_off, len, flags);
}

namespace {

using qorn::logtest::event_path;
using qorn::logtest::kFull;
using qorn::test::read_file;

constexpr char kEventLog1[] = "/var/www/elog/qornEvent1.log";
constexpr char kPair1[] = "/var/www/qorn1.log";

// The texts behind the stamps of a file's lines.
std::vector<std::string> texts_of(const std::string& path) {
  std::vector<std::string> texts;
  for (const std::string& line : qorn::logtest::lines_of(path)) {
    std::string_view text;
    texts.emplace_back(qorn::logtest::split_stamp(line, &text) ? std::string(text) : line);
  }
  return texts;
}

// Waits into the next second, when the kept folders are walked again.
void next_second() {
  const std::time_t now = std::time(nullptr);
  while (std::time(nullptr) == now) ::usleep(10'000);
}

// What a program that becomes a daemon does: every descriptor but the
// standard three closed.
void close_own_descriptors() { ::close_range(3, ~0U, 0); }

class KeptFolder : public testing::Test {
 protected:
  void SetUp() override {
    QORN_REQUIRE_FORK();
    qorn::test::capture_stderr([] { qorn_shm_init(); });
    ASSERT_NE(nullptr, g_pQuoronSystemStatus);
    ASSERT_EQ(0, ::system("rm -rf /var/www/elog /var/www/qorn1.log /var/www/qorn2.log /qorn/own"));
    ASSERT_EQ(0, ::mkdir("/var/www/elog", 0755));
    qorn_shm_set_debug_log_index(0);
  }
};

// The program closes all its descriptors between lines, again and again,
// and writes events and debug lines in either order: every line lands in
// its own folder's file, none is lost and none goes to the other folder.
TEST_F(KeptFolder, LinesOutliveAProgramThatClosesItsDescriptors) {
  for (const bool event_first : {true, false}) {
    SCOPED_TRACE(event_first ? "event lines first" : "debug lines first");
    ASSERT_EQ(0, ::system("rm -rf /var/www/elog/* /var/www/qorn1.log /var/www/qorn2.log"));
    qorn_shm_set_debug_log_index(0);
    auto run = qorn::test::run_child([event_first] {
      std::freopen("/dev/null", "w", stderr);
      close_own_descriptors();
      int rc = 0;
      for (int round = 0; round < 3; ++round) {
        const std::string event = "event " + std::to_string(round);
        const std::string debug = "debug " + std::to_string(round);
        if (event_first) rc |= add_evenetlog(event.c_str());
        rc |= qorn_debug_log_write(debug.c_str());
        if (!event_first) rc |= add_evenetlog(event.c_str());
        close_own_descriptors();
        next_second();
      }
      return rc == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ((std::vector<std::string>{"event 0", "event 1", "event 2"}), texts_of(kEventLog1));
    EXPECT_EQ((std::vector<std::string>{"debug 0", "debug 1", "debug 2"}), texts_of(kPair1));
    EXPECT_FALSE(qorn::test::file_exists("/var/www/elog/qorn1.log"));
    EXPECT_FALSE(qorn::test::file_exists("/var/www/qornEvent1.log"));
  }
}

// The program closes the kept number and opens something of its own there:
// the number stays the program's, whatever it holds, and the lines find
// their folder all the same.
TEST_F(KeptFolder, ANumberTheProgramTookBackIsLeftToIt) {
  ASSERT_EQ(0, ::mkdir("/qorn/own", 0755));
  ASSERT_TRUE(qorn::test::write_file("/qorn/own/file", "own\n"));
  const struct {
    const char* what;
    const char* path;
    int flags;
  } cases[] = {
      {"a folder handle like ours", "/qorn/own", O_PATH | O_DIRECTORY},
      {"a folder opened for reading", "/qorn/own", O_RDONLY | O_DIRECTORY},
      {"a file", "/qorn/own/file", O_RDONLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, ::system("rm -rf /var/www/elog/*"));
    auto run = qorn::test::run_child([&c] {
      std::freopen("/dev/null", "w", stderr);
      close_own_descriptors();
      if (add_evenetlog("before") != 0) return 1;
      // The one descriptor open now is the kept folder's.
      int kept = -1;
      for (int fd = 3; fd < 64; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) kept = fd;
      }
      if (kept < 0) return 2;
      close_own_descriptors();
      const int own = ::open(c.path, c.flags | O_CLOEXEC);
      if (own < 0 || (own != kept && (::dup2(own, kept) != kept || ::close(own) != 0))) return 3;
      struct stat before {};
      if (::fstat(kept, &before) != 0) return 4;
      next_second();
      if (add_evenetlog("after") != 0) return 5;
      struct stat after {};
      const int flags = ::fcntl(kept, F_GETFL);
      if (::fstat(kept, &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev)
        return 6;
      return (flags & (O_PATH | O_ACCMODE)) == (c.flags & (O_PATH | O_ACCMODE)) ? 0 : 7;
    });
    EXPECT_EQ(0, run.status) << "6 or 7: the program's own descriptor was pointed elsewhere";
    EXPECT_EQ((std::vector<std::string>{"before", "after"}), texts_of(kEventLog1));
  }
}

// The log folder is removed and made anew, and the new one gets the removed
// one's inode number (as on a file system that reuses numbers): it is told
// apart by the removed one's link count, and the lines go to the new one.
TEST_F(KeptFolder, ANewFolderUnderTheRemovedOnesInodeNumberTakesTheLines) {
  auto run = qorn::test::run_child([] {
    std::freopen("/dev/null", "w", stderr);
    if (add_evenetlog("in the old folder") != 0) return 1;
    struct stat old_folder {};
    if (::stat("/var/www/elog", &old_folder) != 0) return 2;
    if (::system("rm -rf /var/www/elog") != 0 || ::mkdir("/var/www/elog", 0755) != 0) return 3;
    struct stat new_folder {};
    if (::stat("/var/www/elog", &new_folder) != 0) return 4;
    inode_alias.dev = new_folder.st_dev;
    inode_alias.from = new_folder.st_ino;
    inode_alias.to = old_folder.st_ino;
    inode_alias.armed = true;
    struct stat seen {};
    if (::fstat(::open("/var/www/elog", O_PATH | O_CLOEXEC), &seen) != 0 || seen.st_ino != old_folder.st_ino)
      return 5;  // the stand-in is not in place
    next_second();
    return add_evenetlog("in the new folder") == 0 ? 0 : 6;
  });
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(std::vector<std::string>{"in the new folder"}, texts_of(kEventLog1));
}

// A full debug log that another process cuts shorter while it is saved:
// the copy holds what was read, never the old length padded with zeros;
// whether the bytes go across in the kernel or through a buffer.
TEST_F(KeptFolder, ASaveOfAFileCutMeanwhileHoldsOnlyWhatWasRead) {
  constexpr off_t kCutTo = (1 << 20) + 3;  // inside a line
  for (const bool decline : {false, true}) {
    SCOPED_TRACE(decline ? "through a buffer" : "copied in the kernel");
    ASSERT_EQ(0, ::system("rm -rf /var/www/elog/* /var/www/qorn1.log /var/www/qorn2.log"));
    qorn_shm_set_debug_log_index(0);
    std::string lines;
    for (int i = 0; lines.size() < static_cast<std::size_t>(kFull); ++i) {
      lines += "[2026-12-16 06:00:00] line " + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(qorn::test::write_file(kPair1, lines));
    auto run = qorn::test::run_child([decline] {
      std::freopen("/dev/null", "w", stderr);
      copy_cut.path = kPair1;
      copy_cut.to = kCutTo;
      copy_cut.decline = decline;
      copy_cut.armed = true;
      return qorn_debug_log_write("after") == 0 && !copy_cut.armed ? 0 : 1;
    });
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(qorn::logtest::same_bytes(lines.substr(0, kCutTo), read_file(event_path(0))));
    EXPECT_EQ(std::vector<std::string>{"after"}, texts_of("/var/www/qorn2.log"));
  }
}

}  // namespace

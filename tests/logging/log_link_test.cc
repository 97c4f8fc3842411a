// Log folders shared with other users: a member of their group may plant a
// link, or a second name of another file, under any log name or temporary
// name, and a root writer must never write, cut or copy through it. A peer
// of another user that creates and appends plain files under the same
// names keeps working beside ours.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "log_test_util.h"
#include "test_support.h"

namespace {

using qorn::logtest::event_path;
using qorn::logtest::kFull;
using qorn::logtest::last_text;
using qorn::logtest::lines_of;
using qorn::test::file_exists;
using qorn::test::read_file;

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr int kCannotBecome = 77;
// Root's own file, in the same file system as the logs so that a second
// name can be made for it too.
constexpr char kVictim[] = "/var/www/victim";
// Ends without a newline, so that a torn-line repair through a link shows.
const std::string kSecret = "root only\nsecret";

bool become_other_user() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::geteuid() == kOtherUser;
}

// Runs fn as the other user in a child; kCannotBecome when that is not
// possible here.
int as_other_user(const std::function<int()>& fn) {
  return qorn::test::run_child([&] { return become_other_user() ? fn() : kCannotBecome; }).status;
}

// The temporary names of the saves that earlier builds used, and the one a
// writer of the given pid (single-threaded: its thread id is its pid) makes.
std::vector<std::string> temp_names(const std::string& prefix, pid_t pid) {
  const std::string id = std::to_string(pid);
  return {"/var/www/elog/" + prefix + ".tmp", "/var/www/elog/" + prefix + "." + id + "." + id + ".tmp"};
}

class SharedLogFolders : public testing::Test {
 protected:
  void SetUp() override {
    QORN_REQUIRE_FORK();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as root and as uid " << kOtherUser;
    qorn::logtest::capture_stderr([] { qorn_shm_init(); });
    ASSERT_EQ(0, qorn_inq_print(nullptr));
    clear();
    // Folders the device's users share: writable by others, not sticky.
    ASSERT_EQ(0, ::chmod("/var/www", 0777));
    ASSERT_EQ(0, ::chmod("/var/www/elog", 0777));
  }
  void TearDown() override {
    ::chmod("/var/www", 0755);
    ::chmod("/var/www/elog", 0755);
  }
  static void clear() {
    for (const char* p : {"/var/www/qorn1.log", "/var/www/qorn2.log", "/var/www/Parlowire.log", kVictim})
      ::unlink(p);
    if (DIR* d = ::opendir("/var/www/elog")) {
      while (const dirent* e = ::readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          ::unlink(("/var/www/elog/" + std::string(e->d_name)).c_str());
      }
      ::closedir(d);
    }
  }
};

// Each writer once, in a fresh process (the process-local log state starts
// anew); the line "ours" goes wherever the writer puts it.
struct Writer {
  const char* name;
  int (*write)();
};
int write_event() { return add_evenetlog("ours"); }
int write_debug() { return qorn_debug_log_write("ours"); }
int write_voice() { return qorn_parlowire_log_write("ours"); }
int write_inquiry() {
  qorn_inq_log_enable(2);  // on, appending to the file as it is
  qorn_inq_print("ours\n");
  return qorn_inq_log_enable(0);  // closes the stream: the text is written
}

TEST_F(SharedLogFolders, NoWriterWritesCutsOrCopiesThroughAPlantedName) {
  enum Plant { kSymlink, kHardLink };
  const struct {
    const char* what;
    std::vector<std::string> planted;  // names that point at the victim
    Plant plant;
    mode_t victim_mode;
    off_t victim_size;  // padded to this with a hole (0: the secret alone)
    int index;          // the debug pair's index
    bool first_full;    // qorn1.log a plain full file
    int (*write)();
  } cases[] = {
      {"event line", {"/var/www/elog/qornEvent1.log"}, kSymlink, 0600, 0, 0, false, write_event},
      {"inquiry log", {"/var/www/elog/qorn_inq.log"}, kSymlink, 0600, 0, 0, false, write_inquiry},
      {"voice log", {"/var/www/Parlowire.log"}, kSymlink, 0600, 0, 0, false, write_voice},
      {"debug line", {"/var/www/qorn1.log"}, kSymlink, 0600, 0, 0, false, write_debug},
      {"debug pair restarted", {"/var/www/qorn2.log"}, kSymlink, 0600, 0, 0, true, write_debug},
      {"debug pair restarted, second name", {"/var/www/qorn2.log"}, kHardLink, 0666, 0, 0, true, write_debug},
      {"torn-line repair", {"/var/www/elog/qornEvent8.log"}, kSymlink, 0600, 0, 0, false, write_event},
      // Judged full through the link, then copied by name: the secret would
      // land in the log folder, readable by all.
      {"full debug log saved", {"/var/www/qorn1.log"}, kSymlink, 0600, kFull, 0, false, write_debug},
      {"temporary file of a save", {}, kSymlink, 0600, 0, 0, true, write_debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    ASSERT_TRUE(qorn::test::write_file(kVictim, kSecret));
    if (c.victim_size > 0) {
      ASSERT_EQ(0, ::truncate(kVictim, c.victim_size));
    }
    ASSERT_EQ(0, ::chmod(kVictim, c.victim_mode));
    const std::string victim_before = read_file(kVictim);
    if (c.first_full) {
      ASSERT_TRUE(qorn::logtest::make_file("/var/www/qorn1.log", kFull, "full\n"));
    }
    qorn_shm_set_debug_log_index(c.index);

    // The writer waits until the names are planted: a save's temporary
    // name carries its pid.
    int go[2];
    ASSERT_EQ(0, ::pipe(go));
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(go[1]);
      std::freopen("/dev/null", "w", stderr);
      char x;
      if (::read(go[0], &x, 1) != 1) ::_exit(9);
      ::_exit(c.write() == 0 ? 0 : 1);
    }
    ::close(go[0]);
    std::vector<std::string> planted = c.planted;
    if (planted.empty()) planted = temp_names(".qornEvent-save", writer);
    const int made = as_other_user([&] {
      for (const std::string& p : planted) {
        if ((c.plant == kSymlink ? ::symlink(kVictim, p.c_str()) : ::link(kVictim, p.c_str())) != 0) return 1;
      }
      return 0;
    });
    ASSERT_EQ(1, ::write(go[1], "x", 1));
    ::close(go[1]);
    const int status = qorn::test::wait_bounded(writer, std::chrono::seconds(20));
    if (made == kCannotBecome) GTEST_SKIP() << "cannot become uid " << kOtherUser << " here";
    ASSERT_EQ(0, made) << "planting failed";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_TRUE(qorn::logtest::same_bytes(victim_before, read_file(kVictim)))
        << "written through " << planted[0];
    // Nothing of the victim's was copied into the log folder (the planted
    // names themselves aside).
    for (int n = 0; n <= 8; ++n) {
      struct stat st {};
      if (::lstat(event_path(n).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) continue;
      EXPECT_EQ(std::string::npos, read_file(event_path(n)).find("secret")) << event_path(n);
    }
    if (c.planted.empty()) {
      // The save itself went on, under a name of its own.
      EXPECT_EQ(kFull, qorn::logtest::file_size(event_path(0)));
      EXPECT_EQ("ours", last_text("/var/www/qorn2.log"));
    }
  }
}

// A peer of another user, built the plain way, creates every log file and
// appends to it under the usual names; our writer appends between its lines.
TEST_F(SharedLogFolders, PlainFilesOfAnotherUserAreStillAppendedTo) {
  const struct {
    const char* what;
    const char* file;
    int (*write)();
  } cases[] = {
      {"event line", "/var/www/elog/qornEvent1.log", write_event},
      {"inquiry log", "/var/www/elog/qorn_inq.log", write_inquiry},
      {"voice log", "/var/www/Parlowire.log", write_voice},
      {"debug line", "/var/www/qorn1.log", write_debug},
  };
  auto peer_line = [](const char* file, const char* text) {
    return as_other_user([&] {
      qorn::UniqueFd fd(::open(file, O_WRONLY | O_APPEND | O_CREAT, 0666));
      const std::string line = std::string("[2026-12-16 06:00:00] ") + text + "\n";
      return fd && ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
    });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    qorn_shm_set_debug_log_index(0);
    const int made = peer_line(c.file, "peer 1");
    if (made == kCannotBecome) GTEST_SKIP() << "cannot become uid " << kOtherUser << " here";
    ASSERT_EQ(0, made);
    ASSERT_EQ(0, ::chmod(c.file, 0666));  // the group's files: every member writes them
    EXPECT_EQ(0, qorn::test::run_child([&] {
                   std::freopen("/dev/null", "w", stderr);
                   return c.write();
                 }).status);
    ASSERT_EQ(0, peer_line(c.file, "peer 2"));
    std::vector<std::string> texts;
    for (const std::string& line : lines_of(c.file)) {
      std::string_view text;
      texts.emplace_back(qorn::logtest::split_stamp(line, &text) ? std::string(text) : line);
    }
    // The inquiry log holds the text as printed, with no stamp.
    EXPECT_EQ((std::vector<std::string>{"peer 1", "ours", "peer 2"}), texts);
  }
}

// A saver killed mid-copy leaves its temporary file; the next save removes
// it, but never one of a writer still running.
TEST_F(SharedLogFolders, SavesRemoveOnlyTheLeftoversOfWritersThatAreGone) {
  // A pid that ran and ended: a child of ours, reaped.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(dead, ::waitpid(dead, nullptr, 0));
  int hold[2];
  ASSERT_EQ(0, ::pipe(hold));
  const pid_t alive = ::fork();
  if (alive == 0) {
    char x;
    ::close(hold[1]);
    (void)!::read(hold[0], &x, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  const std::string dead_temp = temp_names(".qornEvent-save", dead)[1];
  const std::string alive_temp = temp_names(".qornEvent-save", alive)[1];
  const std::string old_temp = temp_names(".qornEvent-save", dead)[0];
  for (const std::string& p : {dead_temp, alive_temp, old_temp})
    ASSERT_TRUE(qorn::test::write_file(p, "cut"));
  ASSERT_TRUE(qorn::logtest::make_file("/var/www/qorn1.log", kFull, "full\n"));
  qorn_shm_set_debug_log_index(0);
  EXPECT_EQ(0, qorn::test::run_child([] {
                 std::freopen("/dev/null", "w", stderr);
                 return qorn_debug_log_write("next");
               }).status);
  EXPECT_FALSE(file_exists(dead_temp));
  EXPECT_FALSE(file_exists(old_temp));
  EXPECT_TRUE(file_exists(alive_temp));
  EXPECT_EQ(kFull, qorn::logtest::file_size(event_path(0)));
  ::close(hold[1]);
  ::waitpid(alive, nullptr, 0);
}

}  // namespace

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
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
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

// ---- Links at folder names and log names, trusted or not ------------------

// Where root's links point: a partition of the device's own (/qorn in the
// sandbox), as a set-up puts its logs on another partition.
constexpr char kData[] = "/qorn/data";
// A folder only root may read, holding files under the log names.
constexpr char kVault[] = "/qorn/vault";

// Every writer once, in a fresh process: three events, a fresh inquiry log
// with one print, a debug line, a voice line. 0 when every writer gave its
// lock back.
int write_every_log() {
  std::freopen("/dev/null", "w", stderr);
  int rc = 0;
  for (int i = 0; i < 3; ++i) rc |= qorn_event_log(4, 2, 9, "event %d", i);
  qorn_inq_log_enable(1);
  qorn_inq_print("inquiry\n");
  rc |= qorn_inq_log_enable(0);
  rc |= qorn_debug_log_write("debug");
  rc |= qorn_parlowire_log_write("voice");
  return rc;
}

// The texts behind the stamps of a file's lines.
std::vector<std::string> texts_of(const std::string& path) {
  std::vector<std::string> texts;
  for (const std::string& line : lines_of(path)) {
    std::string_view text;
    texts.emplace_back(qorn::logtest::split_stamp(line, &text) ? std::string(text) : line);
  }
  return texts;
}

const std::vector<std::string> kEvents = {"[MAJOR][INFO][SYSTEM]event 0", "[MAJOR][INFO][SYSTEM]event 1",
                                          "[MAJOR][INFO][SYSTEM]event 2"};

class SharedLogFolderLinks : public SharedLogFolders {
 protected:
  void SetUp() override {
    SharedLogFolders::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(0, ::system("rm -rf /qorn/data /qorn/vault /var/www/elog.old"));
    ASSERT_EQ(0, ::mkdir(kData, 0755));
    ASSERT_EQ(0, ::mkdir((std::string(kData) + "/elog").c_str(), 0755));
    // Lines this process wrote in earlier tests left it kept folders, which
    // the writers forked here inherit, checked in that second: let the
    // check run out, so that each writer walks the paths as planted.
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) ::usleep(10'000);
  }
  // The vault, made afresh: root's files under every log name, qornEvent0
  // to 6 among them (seven of the eight slots, so that a save choosing its
  // slot there would delete qornEvent0.log).
  void make_vault() {
    ASSERT_EQ(0, ::system("rm -rf /qorn/vault"));
    ASSERT_EQ(0, ::mkdir(kVault, 0700));
    ASSERT_EQ(0, ::mkdir((std::string(kVault) + "/elog").c_str(), 0700));
    std::vector<std::string> names = {"qorn_inq.log", "qorn1.log", "qorn2.log", "Parlowire.log",
                                      "Parlowire1.log"};
    for (int n = 0; n <= 6; ++n) names.push_back("qornEvent" + std::to_string(n) + ".log");
    for (const std::string& folder : {std::string(kVault), std::string(kVault) + "/elog"}) {
      for (const std::string& name : names) {
        ASSERT_TRUE(qorn::test::write_file(folder + "/" + name, "root only\n"));
        ASSERT_EQ(0, ::chmod((folder + "/" + name).c_str(), 0600));
      }
    }
    vault_before_ = qorn::logtest::snapshot(kVault);
  }
  void TearDown() override {
    if (var_covered_) ::umount2("/var", MNT_DETACH);
    ::unlink("/var/www/elog");
    ::rmdir("/var/www/elog");
    ::system("rm -rf /qorn/data /qorn/vault /var/www/elog.old");
    ::mkdir("/var/www/elog", 0755);
    SharedLogFolders::TearDown();
  }

  // /var/www itself made a link: /var is covered by a folder of the test's
  // own (shared with other users, as /var/www is), where /var/www can be
  // replaced; the sandbox's /var/www comes back when it is taken off.
  bool cover_var() {
    if (::mount("tmpfs", "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0777") != 0) return false;
    var_covered_ = true;
    return ::chmod("/var", 0777) == 0;
  }

  // Plants a link at `at` to target, as root or as the other user; 0, or
  // kCannotBecome.
  static int plant(const std::string& at, const std::string& target, bool member) {
    if (!member) return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : 1;
    return as_other_user([&] { return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : 1; });
  }

  std::map<std::string, std::string> vault_before_;
  bool var_covered_ = false;
};

// A link at a log folder's name or a log file's name, made by root (the
// device's set-up) or by another member: root's is followed and the lines
// arrive in its target; a member's is refused, and nothing outside
// /var/www is written, deleted or replaced, the save's choice of its slot
// included. The writers' results do not change.
TEST_F(SharedLogFolderLinks, RootsLinksAreFollowedAMembersAreRefused) {
  enum Place { kFileName, kLogFolder, kWwwFolder };
  struct Case {
    const char* what;
    Place place;
    const char* at;             // where the link is made
    const char* root_target;    // where root's link points
    const char* member_target;  // where a member's points: into the vault
    const char* full_pair;      // a full qorn1.log made here first (a save is due), or none
    void (*followed)();         // checks, for root's link, that the lines went there
    int (*write)() = write_every_log;
  };
  const Case cases[] = {
      {"log directory", kLogFolder, "/var/www/elog", "/qorn/data/elog", kVault, "/var/www/qorn1.log",
       [] {
         EXPECT_EQ(kEvents, texts_of("/qorn/data/elog/qornEvent1.log"));
         EXPECT_EQ("inquiry\n", read_file("/qorn/data/elog/qorn_inq.log"));
         // The full debug log was saved there, and the pair went on.
         EXPECT_EQ(kFull, qorn::logtest::file_size("/qorn/data/elog/qornEvent0.log"));
         EXPECT_EQ(std::vector<std::string>{"debug"}, texts_of("/var/www/qorn2.log"));
       }},
      {"/var/www", kWwwFolder, "/var/www", "/qorn/data", kVault, "/qorn/data/qorn1.log",
       [] {
         EXPECT_EQ(kEvents, texts_of("/qorn/data/elog/qornEvent1.log"));
         EXPECT_EQ("inquiry\n", read_file("/qorn/data/elog/qorn_inq.log"));
         EXPECT_EQ(kFull, qorn::logtest::file_size("/qorn/data/elog/qornEvent0.log"));
         EXPECT_EQ(std::vector<std::string>{"debug"}, texts_of("/qorn/data/qorn2.log"));
         EXPECT_EQ(std::vector<std::string>{"voice"}, texts_of("/qorn/data/Parlowire.log"));
       }},
      {"qorn1.log", kFileName, "/var/www/qorn1.log", "/qorn/data/qorn1.log", "/qorn/vault/qorn1.log", nullptr,
       [] { EXPECT_EQ(std::vector<std::string>{"debug"}, texts_of("/qorn/data/qorn1.log")); }},
      {"qorn2.log, restarted by the pair", kFileName, "/var/www/qorn2.log", "/qorn/data/qorn2.log",
       "/qorn/vault/qorn2.log", "/var/www/qorn1.log",
       [] { EXPECT_EQ(std::vector<std::string>{"debug"}, texts_of("/qorn/data/qorn2.log")); }},
      {"Parlowire.log", kFileName, "/var/www/Parlowire.log", "/qorn/data/Parlowire.log",
       "/qorn/vault/Parlowire.log", nullptr,
       [] { EXPECT_EQ(std::vector<std::string>{"voice"}, texts_of("/qorn/data/Parlowire.log")); }},
      {"ring file", kFileName, "/var/www/elog/qornEvent1.log", "/qorn/data/qornEvent1.log",
       "/qorn/vault/elog/qornEvent1.log", nullptr,
       [] { EXPECT_EQ(kEvents, texts_of("/qorn/data/qornEvent1.log")); }},
      // Appended to: a fresh start deletes the name, which removes a link
      // as it removes a file (the folder cases start afresh).
      {"inquiry log", kFileName, "/var/www/elog/qorn_inq.log", "/qorn/data/qorn_inq.log",
       "/qorn/vault/elog/qorn_inq.log", nullptr,
       [] { EXPECT_EQ("ours\n", read_file("/qorn/data/qorn_inq.log")); }, write_inquiry},
  };
  for (const Case& c : cases) {
    for (const bool member : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (member ? ", a member's link" : ", root's link"));
      ASSERT_EQ(0, ::system("rm -rf /qorn/data/* && mkdir /qorn/data/elog"));
      make_vault();
      clear();
      qorn_shm_set_debug_log_index(0);
      if (c.full_pair) {
        // Filled by the member where it may write, by root in root's folder.
        const std::string pair = c.full_pair;
        const bool shared = pair.starts_with("/var/www/");
        const int made =
            shared ? as_other_user([&] { return qorn::logtest::make_file(pair, kFull, "full\n") ? 0 : 1; })
                   : (qorn::logtest::make_file(pair, kFull, "full\n") ? 0 : 1);
        if (made == kCannotBecome) GTEST_SKIP() << "cannot become uid " << kOtherUser << " here";
        ASSERT_EQ(0, made);
      }
      if (c.place == kWwwFolder) {
        ASSERT_TRUE(cover_var());
      } else if (c.place == kLogFolder) {
        // The folder is moved aside, as any member can in a shared /var/www.
        ASSERT_EQ(0, ::rename("/var/www/elog", "/var/www/elog.old"));
      }
      const int made = plant(c.at, member ? c.member_target : c.root_target, member);
      if (made == kCannotBecome) GTEST_SKIP() << "cannot become uid " << kOtherUser << " here";
      ASSERT_EQ(0, made) << "planting " << c.at;

      EXPECT_EQ(0, qorn::test::run_child(c.write).status);
      if (member) {
        EXPECT_TRUE(qorn::logtest::same_tree(vault_before_, qorn::logtest::snapshot(kVault)));
      } else {
        c.followed();
      }

      ASSERT_EQ(0, ::unlink(c.at));
      if (c.place == kWwwFolder) {
        ASSERT_EQ(0, ::umount2("/var", MNT_DETACH));
        var_covered_ = false;
      } else if (c.place == kLogFolder) {
        ASSERT_EQ(0, ::rename("/var/www/elog.old", "/var/www/elog"));
      }
    }
  }
}

// A member makes a log folder of its own under the shared name (the old one
// moved aside, a new one made) and fills it with links into a folder only
// root may read: at every ring name, the inquiry log, the voice log's
// moved-aside name and, where the member owns /var/www too, the pair and
// the voice log. Its own folder lends its links no trust: root writes
// through none of them and creates nothing outside the member's folder;
// root's own link in root's folder is still followed. Once the member
// takes its links away, root's lines land in regular files in its folder.
TEST_F(SharedLogFolderLinks, NoLinkIsFollowedInAMembersFolder) {
  std::vector<std::string> elog_names = {"qorn_inq.log", "Parlowire1.log"};
  for (int n = 0; n <= 8; ++n) elog_names.push_back("qornEvent" + std::to_string(n) + ".log");
  const struct {
    const char* what;
    bool own_www;  // the member's /var/www too (on a /var members may write)
  } cases[] = {{"the member's elog", false}, {"the member's /var/www and elog", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, ::system("rm -rf /qorn/data/* && mkdir /qorn/data/elog"));
    make_vault();
    clear();
    qorn_shm_set_debug_log_index(0);
    if (c.own_www) {
      ASSERT_TRUE(cover_var());
    } else {
      // The device's set-up's own link, in root's /var/www.
      ASSERT_EQ(0, ::symlink("/qorn/data/Parlowire.log", "/var/www/Parlowire.log"));
    }
    const int made = as_other_user([&] {
      if (c.own_www) {
        if (::mkdir("/var/www", 0777) != 0 || ::chmod("/var/www", 0777) != 0) return 1;
        // A full pair file: the line after it saves it and restarts
        // qorn2.log, a link here.
        if (!qorn::logtest::make_file("/var/www/qorn1.log", kFull, "full\n")) return 2;
        for (const char* name : {"qorn2.log", "Parlowire.log"}) {
          if (::symlink((std::string(kVault) + "/" + name).c_str(),
                        ("/var/www/" + std::string(name)).c_str()) != 0)
            return 3;
        }
      } else if (::rename("/var/www/elog", "/var/www/elog.old") != 0) {
        return 4;
      }
      if (::mkdir("/var/www/elog", 0777) != 0 || ::chmod("/var/www/elog", 0777) != 0) return 5;
      for (const std::string& name : elog_names) {
        // qornEvent7 and 8 lead to names missing there: nothing may be made.
        const std::string target = std::string(kVault) + "/elog/" + name;
        if (::symlink(target.c_str(), ("/var/www/elog/" + name).c_str()) != 0) return 6;
      }
      return 0;
    });
    if (made == kCannotBecome) GTEST_SKIP() << "cannot become uid " << kOtherUser << " here";
    ASSERT_EQ(0, made);
    const auto data_before = qorn::logtest::snapshot(kData);

    EXPECT_EQ(0, qorn::test::run_child(write_every_log).status);
    EXPECT_TRUE(qorn::logtest::same_tree(vault_before_, qorn::logtest::snapshot(kVault)));
    // Root's fresh inquiry log took the name's place, inside the folder.
    struct stat st {};
    ASSERT_EQ(0, ::lstat("/var/www/elog/qorn_inq.log", &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("inquiry\n", read_file("/var/www/elog/qorn_inq.log"));
    if (c.own_www) {
      EXPECT_TRUE(qorn::logtest::same_tree(data_before, qorn::logtest::snapshot(kData)));
    } else {
      // Root's link in root's folder still leads the voice line.
      EXPECT_EQ(std::vector<std::string>{"voice"}, texts_of("/qorn/data/Parlowire.log"));
      EXPECT_EQ(std::vector<std::string>{"debug"}, texts_of("/var/www/qorn1.log"));
    }

    // The member takes its links away: the writers go on in its folders.
    ASSERT_EQ(0, as_other_user([&] {
                for (const std::string& name : elog_names) ::unlink(("/var/www/elog/" + name).c_str());
                ::unlink("/var/www/qorn2.log");
                ::unlink("/var/www/Parlowire.log");
                return 0;
              }));
    if (!c.own_www) {
      ASSERT_EQ(0, ::unlink("/var/www/qorn1.log"));  // a pair file of root's: new lines only
    }
    EXPECT_EQ(0, qorn::test::run_child(write_every_log).status);
    EXPECT_TRUE(qorn::logtest::same_tree(vault_before_, qorn::logtest::snapshot(kVault)));
    const char* pair = c.own_www ? "/var/www/qorn2.log" : "/var/www/qorn1.log";
    for (const char* path :
         {"/var/www/elog/qornEvent1.log", "/var/www/elog/qorn_inq.log", pair, "/var/www/Parlowire.log"}) {
      ASSERT_EQ(0, ::lstat(path, &st)) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      EXPECT_EQ(0u, st.st_uid) << path;
    }
    EXPECT_EQ(kEvents, texts_of("/var/www/elog/qornEvent1.log"));
    EXPECT_EQ("inquiry\n", read_file("/var/www/elog/qorn_inq.log"));
    EXPECT_EQ(std::vector<std::string>{"voice"}, texts_of("/var/www/Parlowire.log"));
    EXPECT_EQ(std::vector<std::string>{"debug"}, texts_of(pair)) << "the pair goes on where it stood";

    if (c.own_www) {
      ASSERT_EQ(0, ::umount2("/var", MNT_DETACH));
      var_covered_ = false;
    } else {
      ASSERT_EQ(0, ::system("rm -rf /var/www/elog"));
      ASSERT_EQ(0, ::rename("/var/www/elog.old", "/var/www/elog"));
    }
  }
}

// The device's set-up points its link at the log directory elsewhere while
// a process writes: the process's kept folder follows from the next second
// on (the path is walked again once a second), in the same descriptor.
TEST_F(SharedLogFolderLinks, ARootLinkSetToAnotherFolderIsFollowedFromTheNextSecond) {
  ASSERT_EQ(0, ::mkdir("/qorn/data/other", 0755));
  ASSERT_EQ(0, ::rename("/var/www/elog", "/var/www/elog.old"));
  ASSERT_EQ(0, ::symlink("/qorn/data/elog", "/var/www/elog"));
  auto run = qorn::test::run_child([] {
    std::freopen("/dev/null", "w", stderr);
    if (qorn_event_log(4, 2, 9, "before") != 0) return 1;
    const int before = qorn::logtest::open_descriptors();
    if (::unlink("/var/www/elog") != 0 || ::symlink("/qorn/data/other", "/var/www/elog") != 0) return 2;
    // Into the next second (bounded: at most a little over one second).
    const std::time_t moved = std::time(nullptr);
    while (std::time(nullptr) == moved) ::usleep(10'000);
    if (qorn_event_log(4, 2, 9, "after") != 0) return 3;
    return qorn::logtest::open_descriptors() == before ? 0 : 4;
  });
  ::unlink("/var/www/elog");
  ASSERT_EQ(0, ::rename("/var/www/elog.old", "/var/www/elog"));
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(std::vector<std::string>{"[MAJOR][INFO][SYSTEM]before"},
            texts_of("/qorn/data/elog/qornEvent1.log"));
  EXPECT_EQ(std::vector<std::string>{"[MAJOR][INFO][SYSTEM]after"},
            texts_of("/qorn/data/other/qornEvent1.log"));
}

// ---- A save copies no more than a pair file written by the writers holds ----

// A writer never appends to a full file, so a pair file passes the full
// size by one line at most, which a save keeps whole up to 64 KiB (a
// caller may write a line that long). A member who stretches qorn1.log far beyond
// (a hole costs no room) gets it saved cut to that length, with the holes
// kept as holes; a peer's file at its fullest is saved whole.
TEST_F(SharedLogFolders, ASaveCopiesAtMostAFullFileAndOneLine) {
  constexpr off_t kMiB = 1 << 20;
  // A full file and the longest line a writer adds: a newline ending a torn
  // line, "[time] ", 1022 characters, the newline.
  // A full file and the longest line kept whole, as qornctl log reads it:
  // the writers compose 1,046 bytes at most, but qorn_debug_log_write takes
  // a caller's text of any length.
  constexpr off_t kSaveMax = kFull + off_t{64} * 1024;
  const std::string longest_line = "[2026-12-16 06:00:00] " + std::string(1022, 'x') + "\n";
  const std::string long_line = "[2026-12-16 06:00:00] " + std::string(8000 - 23, 'l') + "\n";
  const struct {
    const char* what;
    bool member;           // made by the member, else by a peer the plain way
    off_t stretched_to;    // a hole up to this size (0: written out)
    std::string last;      // a peer's last line, begun one byte short of full
    off_t saved_size;      // of the copy
    off_t blocks_at_most;  // room the copy takes, in bytes (-1: not checked)
  } cases[] = {
      {"stretched to 64 MiB by a member", true, 64 * kMiB, "", kSaveMax + 1, 256 * 1024},
      {"full with a hole", true, kFull, "", kFull, 256 * 1024},
      {"a peer's file at its fullest", false, 0, longest_line,
       kFull - 1 + static_cast<off_t>(longest_line.size()), -1},
      {"a caller's line of 8,000 bytes across the full size", false, 0, long_line,
       kFull - 1 + static_cast<off_t>(long_line.size()), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    const int made = as_other_user([&] {
      // The index through the store, which every user may write.
      if (qorn_shm_init() != 1) return 1;
      qorn_shm_set_debug_log_index(0);
      // pwrite ignores its offset under O_APPEND: the stretched file is not
      // opened for appending.
      qorn::UniqueFd fd(
          ::open("/var/www/qorn1.log", O_WRONLY | O_CREAT | (c.stretched_to > 0 ? 0 : O_APPEND), 0666));
      if (!fd) return 2;
      if (c.stretched_to > 0) {
        // A line at the start, one in the middle and the last newline:
        // data the copy keeps, where it reaches them.
        return ::pwrite(fd.get(), "head\n", 5, 0) == 5 && ::pwrite(fd.get(), "middle\n", 7, kMiB) == 7 &&
                       ::pwrite(fd.get(), "\n", 1, c.stretched_to - 1) == 1
                   ? 0
                   : 3;
      }
      // Lines up to one byte short of full, then the last line.
      const std::string lines = std::string(kFull - 2, 'p') + "\n" + c.last;
      return ::write(fd.get(), lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) ? 0 : 4;
    });
    if (made == kCannotBecome) GTEST_SKIP() << "cannot become uid " << kOtherUser << " here";
    ASSERT_EQ(0, made);
    const std::string pair = read_file("/var/www/qorn1.log");

    EXPECT_EQ(0, qorn::test::run_child([] {
                   std::freopen("/dev/null", "w", stderr);
                   return qorn_debug_log_write("after");
                 }).status);

    struct stat st {};
    ASSERT_EQ(0, ::stat(event_path(0).c_str(), &st));
    EXPECT_EQ(c.saved_size, st.st_size);
    const std::string saved = read_file(event_path(0));
    if (c.saved_size < static_cast<off_t>(pair.size())) {
      // Cut: what it holds is the file's start, its line ended.
      EXPECT_TRUE(
          qorn::logtest::same_bytes(pair.substr(0, saved.size() - 1), saved.substr(0, saved.size() - 1)));
      EXPECT_EQ('\n', saved.back());
    } else {
      EXPECT_TRUE(qorn::logtest::same_bytes(pair, saved));
    }
    if (c.blocks_at_most >= 0) {
      EXPECT_LE(st.st_blocks * 512, c.blocks_at_most) << "the holes were written out";
    }
    EXPECT_EQ(std::vector<std::string>{"after"}, texts_of("/var/www/qorn2.log"));
    EXPECT_EQ(1, qorn_shm_get_debug_log_index());
  }
}

}  // namespace

// Replacing a picture file: what may stand in the picture's place or beside
// it, in the served folder and in /qorn/. Whatever is found, the result is
// a regular file with the new bytes and permission bits only, and nothing
// outside the picture's own name is written.
#include "picture_store.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "upload_fixtures.h"

namespace qorn::test {
namespace {

using ::qorn::UniqueFd;
using upload::replace_file;
using upload::replace_file_from;

// The two ways a picture is written, each into its own folder.
struct Place {
  const char* name;
  std::string dir;
  std::string picture;
  std::function<bool(const std::string& bytes)> write;
};

std::vector<Place> places() {
  return {
      {"stored picture", "/var/www/images", upload::kJpegPath,
       [](const std::string& bytes) {
         return replace_file(upload::kJpegPath,
                             {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
       }},
      {"persistent copy", "/qorn", upload::kPersistentJpegPath,
       [](const std::string& bytes) {
         // The copy reads the stored picture, as publication does. The
         // source lends every bit here: what stood at the name decides.
         return write_file("/var/www/source.jpg", bytes) && ::chmod("/var/www/source.jpg", 0777) == 0 &&
                replace_file_from(upload::kPersistentJpegPath, "/var/www/source.jpg");
       }},
  };
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

// A file outside the picture's name that must come out unchanged: content
// and mode bits, set-uid included, as if it were a privileged program.
struct Victim {
  std::string path;
  void make() const {
    ASSERT_TRUE(write_file(path, "victim"));
    ASSERT_EQ(0, ::chmod(path.c_str(), 04755));
  }
  void expect_untouched() const {
    EXPECT_EQ("victim", read_file(path));
    EXPECT_EQ(04755u, lstat_of(path).st_mode & 07777);
  }
};

struct Occupant {
  const char* name;
  // Puts something at the picture's name; victim lies in the same folder.
  std::function<void(const std::string& picture, const Victim& victim)> plant;
  mode_t expected_mode;
};

const Occupant kOccupants[] = {
    {"nothing", [](const std::string&, const Victim&) {}, 0644},
    {"regular 0600",
     [](const std::string& p, const Victim&) {
       ASSERT_TRUE(write_file(p, "old"));
       ASSERT_EQ(0, ::chmod(p.c_str(), 0600));
     },
     0600},
    {"set-uid 04755",
     [](const std::string& p, const Victim&) {
       ASSERT_TRUE(write_file(p, "old"));
       ASSERT_EQ(0, ::chmod(p.c_str(), 04755));
     },
     0755},
    {"set-uid set-gid 06711",
     [](const std::string& p, const Victim&) {
       ASSERT_TRUE(write_file(p, "old"));
       ASSERT_EQ(0, ::chmod(p.c_str(), 06711));
     },
     0711},
    {"sticky 01666",
     [](const std::string& p, const Victim&) {
       ASSERT_TRUE(write_file(p, "old"));
       ASSERT_EQ(0, ::chmod(p.c_str(), 01666));
     },
     0666},
    // A regular file all the same: its bits without the set-uid one, and
    // the other name of the file keeps its bytes.
    {"hard link to a set-uid file",
     [](const std::string& p, const Victim& v) { ASSERT_EQ(0, ::link(v.path.c_str(), p.c_str())); }, 0755},
    {"symbolic link to a set-uid file",
     [](const std::string& p, const Victim& v) { ASSERT_EQ(0, ::symlink(v.path.c_str(), p.c_str())); }, 0644},
    {"dangling symbolic link",
     [](const std::string& p, const Victim&) { ASSERT_EQ(0, ::symlink("/var/www/nowhere", p.c_str())); },
     0644},
    {"fifo", [](const std::string& p, const Victim&) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0666)); }, 0644},
    {"character device",
     [](const std::string& p, const Victim&) {
       ASSERT_EQ(0, ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)));  // /dev/null
     },
     0644},
    {"empty folder", [](const std::string& p, const Victim&) { ASSERT_EQ(0, ::mkdir(p.c_str(), 0755)); },
     0644},
};

class ReplaceFile : public FreshDevice {};

TEST_F(ReplaceFile, WhateverStandsAtTheNameBecomesARegularPicture) {
  for (const Place& place : places()) {
    for (const Occupant& occupant : kOccupants) {
      SCOPED_TRACE(std::string(place.name) + ", " + occupant.name);
      const Victim victim{place.dir + "/victim"};
      ASSERT_NO_FATAL_FAILURE(victim.make());
      ASSERT_NO_FATAL_FAILURE(occupant.plant(place.picture, victim));

      ASSERT_TRUE(place.write("new picture"));
      const struct stat st = lstat_of(place.picture);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(occupant.expected_mode, st.st_mode & 07777);
      EXPECT_EQ(1u, st.st_nlink);
      EXPECT_EQ("new picture", read_file(place.picture));
      victim.expect_untouched();
      EXPECT_EQ((std::vector<std::string>{"CustomImage.jpg", "victim"}), dir_entries(place.dir));

      ASSERT_EQ(0, ::unlink(place.picture.c_str()));
      ASSERT_EQ(0, ::unlink(victim.path.c_str()));
    }
  }
}

// A folder with content cannot be replaced without deleting what is in it:
// the write fails and leaves everything as it was.
TEST_F(ReplaceFile, FullFolderAtTheNameFailsAndStays) {
  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    ASSERT_EQ(0, ::mkdir(place.picture.c_str(), 0755));
    ASSERT_TRUE(write_file(place.picture + "/inside", "kept"));
    EXPECT_FALSE(place.write("new picture"));
    EXPECT_EQ("kept", read_file(place.picture + "/inside"));
    EXPECT_EQ(std::vector<std::string>{"CustomImage.jpg"}, dir_entries(place.dir));
  }
}

// Files planted beside the picture under temporary names: links to a
// victim under the name an earlier build used, and under names of the
// current pattern. None of them is written or becomes the picture; all of
// them, for either picture, are removed as leftovers. Names that only look
// alike stay.
TEST_F(ReplaceFile, PlantedTemporaryFilesAreNeverWrittenThrough) {
  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    const Victim victim{place.dir + "/victim"};
    ASSERT_NO_FATAL_FAILURE(victim.make());
    const std::string fixed = place.dir + "/.CustomImage.jpg.part";
    const std::string pattern_jpg = place.dir + "/.CustomImage.jpg.Ab12Cd.part";
    const std::string pattern_bmp = place.dir + "/.CustomImage.bmp.zzzzzz.part";
    const std::string unrelated = place.dir + "/.CustomImage.jpg.toolong7.part";
    ASSERT_EQ(0, ::link(victim.path.c_str(), fixed.c_str()));
    ASSERT_EQ(0, ::link(victim.path.c_str(), pattern_jpg.c_str()));
    ASSERT_EQ(0, ::symlink(victim.path.c_str(), pattern_bmp.c_str()));
    ASSERT_TRUE(write_file(unrelated, "someone else's"));
    ASSERT_TRUE(write_file(place.dir + "/.CustomImage.jpgXAb12Cd.part", "look-alike"));
    const ino_t planted = lstat_of(victim.path).st_ino;

    ASSERT_TRUE(place.write("new picture"));
    EXPECT_EQ("new picture", read_file(place.picture));
    EXPECT_NE(planted, lstat_of(place.picture).st_ino);
    EXPECT_EQ(0644u, lstat_of(place.picture).st_mode & 07777);
    victim.expect_untouched();
    EXPECT_EQ((std::vector<std::string>{".CustomImage.jpg.toolong7.part", ".CustomImage.jpgXAb12Cd.part",
                                        "CustomImage.jpg", "victim"}),
              dir_entries(place.dir));
    EXPECT_EQ("someone else's", read_file(unrelated));

    for (const std::string& name : dir_entries(place.dir)) ::unlink((place.dir + "/" + name).c_str());
  }
}

// A file at the picture's name lends its permission bits, as an in-place
// rewrite would keep them, but never the set-id or sticky bits, and a file
// of another user never more than 0644: another user who may write in the
// folder puts an 0777 file there, and the new picture must not become
// writable by all; a private file stays private. A peer that writes the
// picture the plain way as our own user keeps its bits. The owner and
// group come with them (see OwnerAndGroupComeOnlyFromARegularFileWithOneName).
TEST_F(ReplaceFile, BitsAreKeptButAnotherUsersAreNeverWidened) {
  struct Row {
    const char* name;
    bool other_user;
    mode_t planted_mode;
    mode_t expected_mode;
  } rows[] = {
      {"another user's 0777 file", true, 0777, 0644},
      {"another user's 0664 file", true, 0664, 0644},
      {"another user's 0600 file", true, 0600, 0600},
      {"another user's 0640 file", true, 0640, 0640},
      {"another user's 0400 file", true, 0400, 0400},
      {"another user's set-uid 04755 file", true, 04755, 0644},
      {"our own 0666 file, written by a peer", false, 0666, 0666},
      {"our own 0600 file, written by a peer", false, 0600, 0600},
  };
  for (const Place& place : places()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(place.name) + ", " + row.name);
      auto plant = [&] {
        const int fd = ::open(place.picture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const bool ok = fd >= 0 && ::write(fd, "old", 3) == 3 && ::fchmod(fd, row.planted_mode) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
      };
      if (row.other_user) {
        SharedFolder shared(place.dir);
        const int planted = as_other_user(plant);
        if (planted == kCannotBecomeOtherUser)
          GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
        ASSERT_EQ(0, planted);
        ASSERT_EQ(kOtherUser, lstat_of(place.picture).st_uid);
      } else {
        ASSERT_TRUE(plant());
      }
      ASSERT_TRUE(place.write("new picture"));
      const struct stat st = lstat_of(place.picture);
      EXPECT_EQ(row.expected_mode, st.st_mode & 07777);
      EXPECT_EQ(row.other_user ? kOtherUser : ::geteuid(), st.st_uid);
      EXPECT_EQ("new picture", read_file(place.picture));
      for (const std::string& name : dir_entries(place.dir)) ::unlink((place.dir + "/" + name).c_str());
    }
  }
}

// The new file takes the owner and group of the file it replaces, as an
// in-place write keeps them, so that a peer of another user still reads its
// picture. Only a regular file with one name lends them: a second name may
// be any file's, and a link, a FIFO or a folder is no picture at all. A
// member who moves root's private file over the name gets root's private
// picture, as an in-place write into that file would give.
TEST_F(ReplaceFile, OwnerAndGroupComeOnlyFromARegularFileWithOneName) {
  struct Row {
    const char* name;
    // As the other user, in the picture's folder.
    std::function<bool(const std::string& dir, const std::string& picture)> plant;
    bool roots_file;  // root's 0600 file, made before the other user moves it
    uid_t owner;
    mode_t mode;
  } rows[] = {
      {"its 0640 file",
       [](const std::string&, const std::string& p) {
         return write_file(p, "old") && ::chmod(p.c_str(), 0640) == 0;
       },
       false, kOtherUser, 0640},
      {"a second name of its file",
       [](const std::string& d, const std::string& p) {
         return write_file(d + "/own", "old") && ::chmod((d + "/own").c_str(), 0640) == 0 &&
                ::link((d + "/own").c_str(), p.c_str()) == 0;
       },
       false, 0, 0640},
      {"its link to its file",
       [](const std::string& d, const std::string& p) {
         return write_file(d + "/own", "old") && ::symlink((d + "/own").c_str(), p.c_str()) == 0;
       },
       false, 0, 0644},
      {"its FIFO", [](const std::string&, const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; },
       false, 0, 0644},
      {"its empty folder",
       [](const std::string&, const std::string& p) { return ::mkdir(p.c_str(), 0777) == 0; }, false, 0,
       0644},
      {"root's 0600 file, moved over the name",
       [](const std::string& d, const std::string& p) {
         return ::rename((d + "/roots").c_str(), p.c_str()) == 0;
       },
       true, 0, 0600},
  };
  for (const Place& place : places()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(place.name) + ", " + row.name);
      if (row.roots_file) {
        ASSERT_TRUE(write_file(place.dir + "/roots", "root's own"));
        ASSERT_EQ(0, ::chmod((place.dir + "/roots").c_str(), 0600));
      }
      int planted = 0;
      {
        SharedFolder shared(place.dir);
        planted = as_other_user([&] { return row.plant(place.dir, place.picture); });
      }
      if (planted == kCannotBecomeOtherUser) GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
      ASSERT_EQ(0, planted);
      ASSERT_TRUE(place.write("new picture"));
      const struct stat st = lstat_of(place.picture);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(1u, st.st_nlink);
      EXPECT_EQ(row.owner, st.st_uid);
      EXPECT_EQ(row.owner == kOtherUser ? kOtherUser : ::getegid(), st.st_gid);
      EXPECT_EQ(row.mode, st.st_mode & 07777);
      EXPECT_EQ("new picture", read_file(place.picture));
      for (const std::string& name : dir_entries(place.dir)) {
        const std::string path = place.dir + "/" + name;
        if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
      }
      ::unlink("/var/www/source.jpg");
    }
  }
}

// A writer holds its temporary file until the rename. Another writer's
// clean-up removes the leftovers of writers that died, never the file of
// one that is still writing.
TEST_F(ReplaceFile, LeftoversOfDeadWritersGoALiveWritersFileStays) {
  QORN_REQUIRE_FORK();
  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    const std::string live = place.dir + "/.CustomImage.bmp.Live01.part";
    const std::string dead = place.dir + "/.CustomImage.jpg.Dead01.part";
    const std::string old_build = place.dir + "/.CustomImage.bmp.part";
    // A writer that died: it held its file locked, and the lock went with it.
    ASSERT_EQ(0, run_child([&] {
                   const int fd = ::open(dead.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                   return fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(fd, "half", 4) == 4 ? 0 : 1;
                 }).status);
    ASSERT_TRUE(write_file(old_build, "half"));
    // A writer that is still at work, asleep in the middle of its picture.
    int ready[2], finish[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(finish));
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(ready[0]);
      ::close(finish[1]);  // so that the parent's close is the end of the pipe
      const int fd = ::open(live.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      const bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(fd, "half", 4) == 4;
      char c = ok ? '1' : '0';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(finish[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(finish[0]);
    char said = 0;
    ASSERT_EQ(1, ::read(ready[0], &said, 1));
    ASSERT_EQ('1', said);

    ASSERT_TRUE(place.write("new picture"));
    EXPECT_EQ((std::vector<std::string>{".CustomImage.bmp.Live01.part", "CustomImage.jpg"}),
              dir_entries(place.dir));
    EXPECT_EQ("half", read_file(live));

    // Once that writer is gone too, its file is a leftover like the others.
    ::close(finish[1]);
    ASSERT_EQ(writer, ::waitpid(writer, nullptr, 0));
    ::close(ready[0]);
    ASSERT_TRUE(place.write("newer picture"));
    EXPECT_EQ(std::vector<std::string>{"CustomImage.jpg"}, dir_entries(place.dir));
    ASSERT_EQ(0, ::unlink(place.picture.c_str()));
  }
}

// The store's own writer is such a writer: the file it wrote is locked
// from its creation, through the descriptor it hands back.
TEST_F(ReplaceFile, TheWritersFileIsLockedFromItsCreation) {
  const std::string bytes = "new picture";
  upload::StoredPicture stored;
  ASSERT_TRUE(replace_file(upload::kJpegPath,
                           {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, &stored));
  ASSERT_TRUE(stored.file);
  const UniqueFd other(::open(upload::kJpegPath, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other);
  EXPECT_EQ(-1, ::flock(other.get(), LOCK_EX | LOCK_NB));
  EXPECT_EQ(EWOULDBLOCK, errno);
  stored.file.reset();
  EXPECT_EQ(0, ::flock(other.get(), LOCK_EX | LOCK_NB));
  ASSERT_EQ(0, ::unlink(upload::kJpegPath));
}

}  // namespace

// The listing of the folder fails when this is set: the clean-up must then
// leave no descriptor behind. Calls from the store's code in this program
// come here first; all others go on to the C library.
bool g_fail_fdopendir = false;
int g_failed_fdopendirs = 0;

}  // namespace qorn::test

extern "C" DIR* fdopendir(int fd) {
  if (qorn::test::g_fail_fdopendir) {
    ++qorn::test::g_failed_fdopendirs;
    errno = ENOMEM;
    return nullptr;
  }
  using Real = DIR* (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdopendir"));
  return real(fd);
}

namespace qorn::test {
namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ReplaceFile, AFailedListingLeavesNoDescriptor) {
  const std::string bytes = "new picture";
  const std::size_t before = open_descriptors();
  g_fail_fdopendir = true;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(replace_file(upload::kJpegPath,
                             {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
  }
  g_fail_fdopendir = false;
  ASSERT_EQ(3, g_failed_fdopendirs) << "the listing did not come here";
  EXPECT_EQ(before, open_descriptors());
  EXPECT_EQ(bytes, read_file(upload::kJpegPath));
  ASSERT_EQ(0, ::unlink(upload::kJpegPath));
}

class ReplaceFileFrom : public FreshDevice {};

TEST_F(ReplaceFileFrom, SourceMustBeARegularFile) {
  ASSERT_TRUE(write_file(upload::kPersistentBmpPath, "old copy"));
  ASSERT_TRUE(write_file("/var/www/real.bmp", "secret"));
  struct Row {
    const char* name;
    std::function<void(const char*)> make;
  } rows[] = {
      {"missing", [](const char*) {}},
      {"symbolic link", [](const char* p) { ASSERT_EQ(0, ::symlink("/var/www/real.bmp", p)); }},
      {"fifo", [](const char* p) { ASSERT_EQ(0, ::mkfifo(p, 0666)); }},
      {"folder", [](const char* p) { ASSERT_EQ(0, ::mkdir(p, 0755)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const char* source = "/var/www/source.bmp";
    ASSERT_NO_FATAL_FAILURE(row.make(source));
    EXPECT_FALSE(replace_file_from(upload::kPersistentBmpPath, source));
    EXPECT_EQ("old copy", read_file(upload::kPersistentBmpPath));
    EXPECT_EQ(std::vector<std::string>{"CustomImage.bmp"}, dir_entries("/qorn"));
    ::unlink(source);
    ::rmdir(source);
  }
}

// A copy is never more open than the file it is made from: root's private
// picture stays private in /qorn/, whatever stood there before.
TEST_F(ReplaceFileFrom, TheCopyIsNoWiderThanItsSource) {
  struct Row {
    mode_t source;
    bool had_copy;  // root's 0644 copy at the name before
    mode_t copy;
  } rows[] = {{0600, false, 0600}, {0600, true, 0600}, {0640, true, 0640},
              {0644, false, 0644}, {0666, true, 0644}, {0400, false, 0400}};
  for (const Row& row : rows) {
    char trace[64];
    std::snprintf(trace, sizeof trace, "source %04o%s", static_cast<unsigned>(row.source),
                  row.had_copy ? ", over a 0644 copy" : "");
    SCOPED_TRACE(trace);
    ::unlink(upload::kPersistentJpegPath);
    if (row.had_copy) {
      ASSERT_TRUE(write_file(upload::kPersistentJpegPath, "old copy"));
    }
    ASSERT_TRUE(write_file("/var/www/source.jpg", "picture"));
    ASSERT_EQ(0, ::chmod("/var/www/source.jpg", row.source));
    ASSERT_TRUE(replace_file_from(upload::kPersistentJpegPath, "/var/www/source.jpg"));
    EXPECT_EQ(row.copy, lstat_of(upload::kPersistentJpegPath).st_mode & 07777);
    EXPECT_EQ("picture", read_file(upload::kPersistentJpegPath));
  }
}

}  // namespace
}  // namespace qorn::test

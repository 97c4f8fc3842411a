// Replacing a picture file: what may stand in the picture's place or beside
// it, in the served folder and in /qorn/. Whatever is found, the result is
// a regular file with the new bytes and permission bits only, and nothing
// outside the picture's own name is written.
#include "picture_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "upload_fixtures.h"

namespace qorn::test {
namespace {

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
         // The copy reads the stored picture, as publication does.
         return write_file("/var/www/source.jpg", bytes) &&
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

}  // namespace
}  // namespace qorn::test

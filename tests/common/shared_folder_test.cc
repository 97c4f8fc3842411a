// The link rule for the device's shared folders: a link is followed only
// when root or the process's own user made it, in a folder that root or
// that user owns, and refused otherwise, for folders on the way and for
// the file at the end.
#include "common/shared_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "common/unique_fd.h"
#include "test_support.h"

namespace {

using qorn::UniqueFd;

constexpr uid_t kRoot = 0;
constexpr uid_t kMember = 65534;  // a member of the shared folders' groups
constexpr uid_t kThird = 65533;   // another member
constexpr int kCannotBecome = 77;
constexpr char kTop[] = "/var/www/shared";

void make_link(const std::string& target, const std::string& at, uid_t owner) {
  ASSERT_EQ(0, ::symlink(target.c_str(), at.c_str())) << at;
  ASSERT_EQ(0, ::lchown(at.c_str(), owner, owner)) << at;
}

bool same_file(int fd, const std::string& path) {
  struct stat a {};
  struct stat b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

class SharedFolder : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to other users";
    ASSERT_EQ(0, ::system(("rm -rf " + std::string(kTop)).c_str()));
    // A shared folder of root's: writable by the members, not sticky.
    ASSERT_EQ(0, ::mkdir(kTop, 0777));
    ASSERT_EQ(0, ::chmod(kTop, 0777));
    ASSERT_EQ(0, ::mkdir(dir("data").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(dir("data/elog").c_str(), 0755));
    // A folder of the member's, holding the member's own links, and one of
    // a third user's.
    for (auto [name, owner] : {std::pair{"member", kMember}, std::pair{"third", kThird}}) {
      ASSERT_EQ(0, ::mkdir(dir(name).c_str(), 0755));
      ASSERT_EQ(0, ::chown(dir(name).c_str(), owner, owner));
    }
  }
  void TearDown() override { ::system(("rm -rf " + std::string(kTop)).c_str()); }
  static std::string dir(const std::string& name) { return std::string(kTop) + "/" + name; }
};

// Who owns the link, who owns the folder that holds it, and who follows
// it: followed or not. The owner of the folder lends no trust, not even to
// root's own link there (a member can move one into its folder).
TEST_F(SharedFolder, FollowsOnlyTheLinksTheRuleTrusts) {
  QORN_REQUIRE_FORK();
  struct Case {
    const char* what;
    const char* link;  // under kTop
    uid_t owner;
    uid_t follower;
    bool followed;
  };
  const Case cases[] = {
      {"root's link in root's folder", "elog", kRoot, kRoot, true},
      {"a member's link in root's folder", "elog", kMember, kRoot, false},
      {"a member's link in the member's folder", "member/elog", kMember, kRoot, false},
      {"root's link in the member's folder", "member/elog", kRoot, kRoot, false},
      {"the member's own link in root's folder, followed by the member", "elog", kMember, kMember, true},
      {"the member's own link in its own folder, followed by it", "member/elog", kMember, kMember, true},
      {"root's link in the member's folder, followed by the member", "member/elog", kRoot, kMember, true},
      {"another member's link in the member's folder, followed by it", "member/elog", kThird, kMember, false},
      {"the member's own link in another member's folder, followed by it", "third/elog", kMember, kMember,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = dir(c.link);
    ::unlink(at.c_str());
    make_link(dir("data/elog"), at, c.owner);
    // 0: followed to data/elog; 1: refused with EACCES; else a failure.
    const int got = qorn::test::run_child([&] {
                      if (c.follower != kRoot && (::setresgid(c.follower, c.follower, c.follower) != 0 ||
                                                  ::setresuid(c.follower, c.follower, c.follower) != 0)) {
                        return kCannotBecome;
                      }
                      errno = 0;
                      UniqueFd fd = qorn::open_shared_folder(at.c_str());
                      if (fd) return same_file(fd.get(), dir("data/elog")) ? 0 : 3;
                      return errno == EACCES ? 1 : 2;
                    }).status;
    if (got == kCannotBecome) GTEST_SKIP() << "cannot become uid " << c.follower << " here";
    EXPECT_EQ(c.followed ? 0 : 1, got);
    ::unlink(at.c_str());
  }
}

// A trusted link that points at an untrusted one is no way round the rule;
// a relative target is taken from the link's own folder; a plain folder and
// a walk through trusted links on the way still open.
TEST_F(SharedFolder, WalksEveryNameOfThePathUnderTheRule) {
  make_link("data", dir("root-to-data"), kRoot);
  make_link(dir("data"), dir("member-to-data"), kMember);
  make_link("member-to-data/elog", dir("root-to-member-link"), kRoot);
  ASSERT_EQ(0, ::symlink("elog", dir("data/here").c_str()));  // root's, relative to data/

  struct Case {
    const char* path;
    int error;  // 0: opens the data/elog folder
  };
  const Case cases[] = {
      {"data/elog", 0},           {"root-to-data/elog", 0},        {"data/here", 0},
      {"root-to-data/here/.", 0}, {"member-to-data/elog", EACCES}, {"root-to-member-link", EACCES},
      {"data/missing", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    UniqueFd fd = qorn::open_shared_folder(dir(c.path).c_str());
    if (c.error == 0) {
      ASSERT_TRUE(fd) << std::strerror(errno);
      EXPECT_TRUE(same_file(fd.get(), dir("data/elog")));
    } else {
      EXPECT_FALSE(fd);
      EXPECT_EQ(c.error, errno);
    }
  }
}

TEST_F(SharedFolder, RefusesAFileOrALoopOnTheWay) {
  ASSERT_TRUE(qorn::test::write_file(dir("data/file"), "x"));
  make_link("loop-b", dir("loop-a"), kRoot);
  make_link("loop-a", dir("loop-b"), kRoot);
  errno = 0;
  EXPECT_FALSE(qorn::open_shared_folder(dir("data/file").c_str()));
  EXPECT_EQ(ENOTDIR, errno);
  errno = 0;
  EXPECT_FALSE(qorn::open_shared_folder(dir("loop-a").c_str()));
  EXPECT_EQ(ELOOP, errno);
}

// The folder handle can be opened for listing and syncing too.
TEST_F(SharedFolder, OpensForReadingWhenAsked) {
  make_link(dir("data/elog"), dir("elog"), kRoot);
  UniqueFd fd = qorn::open_shared_folder(dir("elog").c_str(), O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_EQ(0, ::fsync(fd.get()));
  EXPECT_EQ(0, ::fcntl(fd.get(), F_GETFL) & O_PATH);
}

// The file at the end of a path: a plain file opens as with O_NOFOLLOW, a
// trusted link is followed (creating its missing target), an untrusted
// one is refused and creates nothing.
TEST_F(SharedFolder, OpensAFileThroughTrustedLinksOnly) {
  UniqueFd top(::open(kTop, O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  make_link("data/elog/root.log", dir("root.log"), kRoot);
  make_link(dir("data/elog/member.log"), dir("member.log"), kMember);
  make_link("member.log", dir("root-chain.log"), kRoot);

  UniqueFd plain(qorn::open_shared_file_at(top.get(), "plain.log", kFlags, 0644));
  EXPECT_TRUE(plain);
  UniqueFd root(qorn::open_shared_file_at(top.get(), "root.log", kFlags, 0644));
  ASSERT_TRUE(root) << std::strerror(errno);
  EXPECT_TRUE(same_file(root.get(), dir("data/elog/root.log")));

  errno = 0;
  EXPECT_EQ(-1, qorn::open_shared_file_at(top.get(), "member.log", kFlags, 0644));
  EXPECT_EQ(EACCES, errno);
  errno = 0;
  EXPECT_EQ(-1, qorn::open_shared_file_at(top.get(), "root-chain.log", kFlags, 0644));
  EXPECT_EQ(EACCES, errno);
  EXPECT_FALSE(qorn::test::file_exists(dir("data/elog/member.log")));

  // In a folder of the member's, no link is followed, root's own neither;
  // a plain file there still opens.
  UniqueFd member(::open(dir("member").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(member);
  make_link(dir("data/elog/moved.log"), dir("member/root.log"), kRoot);
  errno = 0;
  EXPECT_EQ(-1, qorn::open_shared_file_at(member.get(), "root.log", kFlags, 0644));
  EXPECT_EQ(EACCES, errno);
  EXPECT_FALSE(qorn::test::file_exists(dir("data/elog/moved.log")));
  UniqueFd member_plain(qorn::open_shared_file_at(member.get(), "plain.log", kFlags, 0644));
  EXPECT_TRUE(member_plain);
}

}  // namespace

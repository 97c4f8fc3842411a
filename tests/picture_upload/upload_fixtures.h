// Upload bodies and pictures shared by the endpoint's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace qorn::test {

// A test that starts as on a device just started: /var/www and /qorn as the
// sandbox made them, no segment, lock or queue, also when the binary runs
// whole after tests that made them. (Each start-up attaches anew, so the
// process's own registry needs no reset here.)
class FreshDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(remove_all_ipc());
    ASSERT_TRUE(fresh_device_folders());
  }
};

// A browser-like multipart body with one file part of the given content
// type, framed by a boundary and a trailer.
std::string multipart(const std::string& content_type, const std::string& picture);
// The trailer that multipart() puts after the picture.
const std::string& multipart_trailer();

// A minimal JPEG: image start, a baseline frame header of the given size,
// a few data bytes and the image end.
std::string tiny_jpeg(std::uint16_t width, std::uint16_t height);
// The 26 header bytes that the BMP check reads, with a file-size field.
std::string tiny_bmp(std::int32_t width, std::int32_t height, std::int32_t file_size = 26);

// Runs a program with arguments (no shell), its standard output into
// stdout_path when given; gives its exit status, or -1.
int run_program(const std::vector<std::string>& argv, const std::string& stdout_path = {});

// False under an emulator that cannot start this build's own programs
// (loadpicture, the stand-ins); tests that need them skip.
bool built_programs_run();

#define QORN_REQUIRE_BUILT_PROGRAMS()                                         \
  do {                                                                        \
    if (!::qorn::test::built_programs_run())                                  \
      GTEST_SKIP() << "this qemu-user cannot start the build's own programs"; \
  } while (0)

// Real pictures made by ImageMagick into a private folder of this test;
// `format` is what the encoder takes (for example "BMP3:" or "JPEG:"),
// `options` are extra encoder options.
std::string real_picture(int width, int height, const std::string& format,
                         const std::vector<std::string>& options = {});

// Names in a folder, sorted; dot files included.
std::vector<std::string> dir_entries(const std::string& dir);
// Names in /var/www/images.
std::vector<std::string> image_dir_entries();

// The second user of the attacks: nobody.
inline constexpr uid_t kOtherUser = 65534;
inline constexpr int kCannotBecomeOtherUser = 77;

// Runs fn in a forked child as kOtherUser (user, group, no supplementary
// groups); its exit status: 0 when fn gave true, 1 when false, and
// kCannotBecomeOtherUser when this process cannot become that user (not
// root, or the user is not mapped here).
int as_other_user(const std::function<bool()>& fn);

// Lets kOtherUser write in a folder through the folder's group, as on a
// device whose processes run as several users of one group; the owner,
// group and mode come back when it goes out of scope. Group, not world
// write with the sticky bit: there the kernel's own link protection would
// hide what the code under test does.
class SharedFolder {
 public:
  explicit SharedFolder(std::string dir);
  ~SharedFolder();
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;

 private:
  std::string dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  mode_t mode_ = 0;
};

// Gives the machine a host name for the test. The name is set in a UTS
// namespace of this process's own (made on first use, and inherited by the
// programs it starts), so the real machine's name is never touched; the
// name this process had comes back when it goes out of scope.
class MachineName {
 public:
  explicit MachineName(std::string name) : name_(std::move(name)) {}
  ~MachineName();
  MachineName(const MachineName&) = delete;
  MachineName& operator=(const MachineName&) = delete;
  // False when no namespace of its own can be made here.
  bool set();

 private:
  std::string name_;
  std::string before_;
  bool set_ = false;
};

}  // namespace qorn::test

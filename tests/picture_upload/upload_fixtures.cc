/*
 * Builds upload bodies and header-sized pictures as byte strings, has an external encoder make
 * real ones, and changes the surroundings a test runs in. A real picture goes through run_program
 * into a numbered file and is read back as a string. A change of user happens in a forked child,
 * while the folder and host name helpers record the old state before changing it and put it back
 * in their destructors.
 */
#include "upload_fixtures.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/process.h"
#include "test_support.h"

namespace qorn::test {

// The picture starts exactly four bytes after the content type, and tests compute offsets from
// that. Each call closes its own body, so joined results hold a closing boundary in the middle.
std::string multipart(const std::string& content_type, const std::string& picture) {
  return "------WebKitFormBoundaryq7Xa2b\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"picture\"\r\n"
         "Content-Type: " +
         content_type + "\r\n\r\n" + picture + multipart_trailer();
}

const std::string& multipart_trailer() {
  static const std::string trailer = "\r\n------WebKitFormBoundaryq7Xa2b--\r\n";
  return trailer;
}

std::string tiny_jpeg(std::uint16_t width, std::uint16_t height) {
  std::string j = "\xFF\xD8\xFF\xE0";
  j += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  j += std::string("\xFF\xC0\x00\x11\x08", 5);
  // Height comes before width, each high byte first: 1920x1080 gives 04 38 07 80.
  j += static_cast<char>(height >> 8);
  j += static_cast<char>(height & 0xFF);
  j += static_cast<char>(width >> 8);
  j += static_cast<char>(width & 0xFF);
  j += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  // FF 00 in the scan stands for a data byte FF, not a marker, so a search for the end has to pass
  // over it.
  j += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\x12\x34\xFF\x00\x56", 15);
  j += "\xFF\xD9";
  return j;
}

std::string tiny_bmp(std::int32_t width, std::int32_t height, std::int32_t file_size) {
  std::string b(26, '\0');
  b[0] = 'B';
  b[1] = 'M';
  auto put32 = [&b](std::size_t at, std::int32_t v) {
    // Unsigned, so the shifts are well defined for negative values too: -1080 becomes FFFFFBC8,
    // stored as C8 FB FF FF.
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  };
  put32(2, file_size);
  put32(10, 26);
  put32(14, 12);
  put32(18, width);
  put32(22, height);
  return b;
}

int run_program(const std::vector<std::string>& argv, const std::string& stdout_path) {
  const pid_t pid = spawn_child(argv, {.stdout_path = stdout_path.empty() ? nullptr : stdout_path.c_str()});
  if (pid < 0) return -1;
  const int status = wait_bounded(pid, std::chrono::seconds(60));
  // A negative value is no wait status, so it is tested first; a program ended by a signal also
  // gives -1.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool built_programs_run() {
  // Natively always; under qemu-user only when the kernel hands this
  // build's programs to the emulator itself (binfmt_misc). The probe
  // touches no shared object: qornctl's help.
  static const bool runs =
      !under_emulator() || run_program({bin_path("qornctl"), "--help"}, "/dev/null") == 0;
  return runs;
}

std::string real_picture(int width, int height, const std::string& format,
                         const std::vector<std::string>& options) {
  // Each test runs in its own sandbox, so /var/www is private to it; the
  // pictures stay outside the images folder the endpoint writes.
  static int serial = 0;
  const std::string path = "/var/www/picture-" + std::to_string(++serial);
  std::vector<std::string> argv = {"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
                                   "gradient:navy-orange", "-strip"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(format + path);
  if (run_program(argv) != 0) {
    // Marks the test as failed without ending it, since ASSERT macros cannot be used in a function
    // that returns a value; the caller goes on with an empty picture.
    ADD_FAILURE() << "the encoder could not make a " << width << "x" << height << " picture";
    return {};
  }
  return read_file(path);
}

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> image_dir_entries() { return dir_entries("/var/www/images"); }

int as_other_user(const std::function<bool()>& fn) {
  return run_child([&] {
           // The user ID goes last: once root is given up, the process may no longer change its
           // groups.
           if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
               ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::geteuid() != kOtherUser) {
             return kCannotBecomeOtherUser;
           }
           return fn() ? 0 : 1;
         })
      .status;
}

SharedFolder::SharedFolder(std::string dir) : dir_(std::move(dir)) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(dir_.c_str(), &st)) << dir_;
  uid_ = st.st_uid;
  gid_ = st.st_gid;
  mode_ = st.st_mode & 07777;
  EXPECT_EQ(0, ::chown(dir_.c_str(), uid_, kOtherUser)) << dir_;
  EXPECT_EQ(0, ::chmod(dir_.c_str(), 0775)) << dir_;
}

SharedFolder::~SharedFolder() {
  ::chown(dir_.c_str(), uid_, gid_);
  ::chmod(dir_.c_str(), mode_);
}

bool MachineName::set() {
  // unshare is tried once per process; a failure is remembered and later calls return false.
  static const bool own_namespace = ::unshare(CLONE_NEWUTS) == 0;
  if (!own_namespace) return false;
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  before_ = name;
  set_ = ::sethostname(name_.data(), name_.size()) == 0;
  return set_;
}

MachineName::~MachineName() {
  if (set_) ::sethostname(before_.data(), before_.size());
}

}  // namespace qorn::test

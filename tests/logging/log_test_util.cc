/*
 * Builds log files of a chosen size and age, reads them back as lines and stamped text, and
 * compares files or whole folders by content. For a folder, snapshot walks the tree into a map
 * from relative path to a short description, and same_tree compares two such maps, one taken
 * before the tested action and one after. Descriptions and failure messages carry a digest in
 * place of whole contents, which keeps reports on large files short. The helpers keep no state
 * between calls.
 */
#include "log_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common/unique_fd.h"
#include "test_support.h"

namespace qorn::logtest {

std::string event_path(int n) { return "/var/www/elog/qornEvent" + std::to_string(n) + ".log"; }

bool make_file(const std::string& path, off_t size, const std::string& head) {
  qorn::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!fd) return false;
  if (!head.empty() && ::write(fd.get(), head.data(), head.size()) != static_cast<ssize_t>(head.size()))
    return false;
  // The added part is a hole that reads as zero bytes, so a full log takes next to no disk space.
  // A size below the head's length cuts the head instead, and no newline is added then.
  if (::ftruncate(fd.get(), size) != 0) return false;
  // End the padding with a newline, so that an appended line stands alone.
  if (size > static_cast<off_t>(head.size())) return ::pwrite(fd.get(), "\n", 1, size - 1) == 1;
  return true;
}

off_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool set_mtime(const std::string& path, long offset) {
  struct timespec times[2] = {{::time(nullptr) + offset, 0}, {::time(nullptr) + offset, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::string all = qorn::test::read_file(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // Without a final newline the rest of the file is the last line; start then passes the end,
    // which stops the loop. "a\n\nb" gives "a", "" and "b".
    if (end == std::string::npos) end = all.size();
    lines.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return lines;
}

// Checks the shape only: d stands for one digit, other characters must match exactly, and month 99
// passes. On success text points into line's own buffer, so that buffer must outlive it; on
// failure text is left alone.
bool split_stamp(std::string_view line, std::string_view* text) {
  constexpr std::string_view kShape = "[dddd-dd-dd dd:dd:dd] ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool ok =
        kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
    if (!ok) return false;
  }
  *text = line.substr(kShape.size());
  return true;
}

std::string last_text(const std::string& path) {
  auto lines = lines_of(path);
  std::string_view text;
  if (lines.empty() || !split_stamp(lines.back(), &text)) return "";
  return std::string(text);
}

namespace {

std::string digest(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a, 64 bits
  // c is unsigned so that bytes from 0x80 up are not sign-extended into the upper bits of h; the
  // product wraps modulo 2^64, as the hash needs.
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// Up to 16 bytes from at, escaped.
std::string window(const std::string& bytes, std::size_t at) {
  std::string shown;
  for (std::size_t i = at; i < bytes.size() && i < at + 16; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    char esc[5];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      shown += esc;
    }
  }
  return "\"" + shown + "\"";
}

}  // namespace

testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual) {
  if (expected == actual) return testing::AssertionSuccess();
  // When one string is a prefix of the other, at stops at the shorter length and that side's
  // window is shown as "".
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  return testing::AssertionFailure() << "expected " << expected.size() << " bytes (digest "
                                     << digest(expected) << "), got " << actual.size() << " bytes (digest "
                                     << digest(actual) << "); first difference at offset " << at
                                     << ": expected " << window(expected, at) << ", got "
                                     << window(actual, at);
}

namespace {

void add_entries(const std::string& dir, const std::string& below, std::map<std::string, std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened adds nothing below its own entry, and a missing top folder
  // gives an empty snapshot.
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    const std::string key = below + name;
    struct stat st {};
    // lstat describes a link itself, so the walk does not follow one out of the tree or round in a
    // circle.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[key] = "folder";
      add_entries(path, key + "/", out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      (*out)[key] = "link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
      (*out)[key] =
          "file of " + std::to_string(st.st_size) + " bytes, digest " + digest(qorn::test::read_file(path));
    }
  }
  ::closedir(d);
}

}  // namespace

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  add_entries(dir, "", &entries);
  return entries;
}

testing::AssertionResult same_tree(const std::map<std::string, std::string>& before,
                                   const std::map<std::string, std::string>& after) {
  std::string changes;
  for (const auto& [path, what] : before) {
    const auto now = after.find(path);
    if (now == after.end()) {
      changes += "\n  " + path + ": gone (was " + what + ")";
    } else if (now->second != what) {
      changes += "\n  " + path + ": " + what + ", now " + now->second;
    }
  }
  for (const auto& [path, what] : after) {
    if (before.count(path) == 0) changes += "\n  " + path + ": new, " + what;
  }
  if (changes.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the folder changed:" << changes;
}

int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  // With 0, 1 and 2 open, the listing shows a fourth for the folder being read, and the result is
  // 3. If the folder cannot be opened, the result is -1.
  return n - 1;  // the listing's own
}

std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      // Names come in the order readdir gives them, unsorted.
      if (std::string_view(e->d_name).starts_with(prefix)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

}  // namespace qorn::logtest

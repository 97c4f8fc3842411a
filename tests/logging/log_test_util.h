// Helpers for the log tests: file set-up with sparse files, line parsing,
// and children whose standard error is captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace qorn::logtest {

inline constexpr off_t kFull = 4194304;  // 4 MiB: a log file this size is full

// "/var/www/elog/qornEvent<n>.log"
std::string event_path(int n);

// Creates path holding head, then extends it to size with a hole that ends
// in a newline.
bool make_file(const std::string& path, off_t size, const std::string& head = "");
// Size of path, or -1 when it does not exist.
off_t file_size(const std::string& path);
// Sets the modification time of path to now + offset seconds.
bool set_mtime(const std::string& path, long offset);

// The file's lines, without their newlines; a last line without one is kept.
std::vector<std::string> lines_of(const std::string& path);
// The text behind "[YYYY-mm-dd HH:MM:SS] "; false when the stamp is malformed.
bool split_stamp(std::string_view line, std::string_view* text);
// The text of the file's last line behind its stamp; "" when there is none
// or its stamp is malformed.
std::string last_text(const std::string& path);

// Whether two byte strings (whole log files, often megabytes) are equal.
// A difference is told by the sizes, a digest of each and the first
// differing offset with a few bytes around it, never by printing them.
testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual);

// What a folder holds, recursively: each entry's path below dir, with its
// kind and, for a file, its size and a digest of its bytes; for a link,
// its target. Equal snapshots: nothing was written, deleted or replaced.
std::map<std::string, std::string> snapshot(const std::string& dir);
// Whether two snapshots are equal; a difference is told entry by entry.
testing::AssertionResult same_tree(const std::map<std::string, std::string>& before,
                                   const std::map<std::string, std::string>& after);

// How many descriptors this process has open.
int open_descriptors();

// Names in dir that begin with prefix (temporary files of the saves).
std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix);

// Children with captured streams, and capture in this process.
using qorn::test::capture_stderr;
using qorn::test::ChildRun;
using qorn::test::run_child;

}  // namespace qorn::logtest

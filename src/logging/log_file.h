// File helpers shared by the log writers (internal).
//
// Every process of the device appends to the same files, so a line is
// always written by one write on a descriptor opened with O_APPEND: the
// kernel places it whole at the end of the file, whoever else writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>

#include "common/unique_fd.h"

namespace qorn::logging {

inline constexpr char kWwwDir[] = "/var/www";
inline constexpr char kLogDir[] = "/var/www/elog";

// A log file of this size or more is full; the size is taken before the
// next line is appended, so a file may pass it by its last line.
inline constexpr off_t kFullSize = 4194304;

// Room for any of the log paths built from the fixed directories above.
inline constexpr std::size_t kPathMax = 64;

// A fixed path put together at compile time: the writers need one for
// every line, and an snprintf of it costs more than the rest of the line's
// work outside the system calls.
struct FixedPath {
  char text[kPathMax] = {};
};

// dir + name + digit (0 to 9, or none when negative) + ext.
constexpr FixedPath fixed_path(const char* dir, const char* name, int digit = -1, const char* ext = "") {
  FixedPath path;
  std::size_t n = 0;
  auto add = [&path, &n](const char* part) {
    while (*part != '\0' && n + 1 < kPathMax) path.text[n++] = *part++;
  };
  add(dir);
  add(name);
  if (digit >= 0 && digit <= 9 && n + 1 < kPathMax) path.text[n++] = static_cast<char>('0' + digit);
  add(ext);
  return path;
}

// Makes sure the log directory exists (one level, mode 0777 less umask).
// 0 when it exists or was created, -1 when creating it failed.
int ensure_log_dir() noexcept;

// Opens path for appending, creating it (mode 0666 less umask) when missing.
// Read access too, for the last-byte check of write_line; where only writing
// is allowed, the file is opened write-only and the check is skipped.
UniqueFd open_append(const char* path) noexcept;
// Opens path for writing, creating it and cutting it to zero length.
UniqueFd open_truncate(const char* path) noexcept;

struct FileInfo {
  off_t size = 0;
  std::time_t mtime = 0;
};
// Size and modification time of an open file; zeros when fstat fails.
FileInfo file_info(int fd) noexcept;

inline bool is_full(const FileInfo& info) noexcept { return info.size >= kFullSize; }

// One log line, "[local time] text\n", made ready before the writer takes
// its lock, so that the lock covers only the file work. The text is not
// copied: it must outlive the line.
class LogLine {
 public:
  explicit LogLine(const char* text) noexcept;

 private:
  friend bool write_line(int fd, const LogLine& line, off_t size) noexcept;
  char stamp_[24];  // "[" + 19-character time + "] "
  std::size_t stamp_len_;
  const char* body_;
  std::size_t body_len_;
};

// Writes the line as one write. True when all of it was written.
bool write_line(int fd, const LogLine& line) noexcept;
// The same for a file whose size the caller took on fd under the lock
// that guards it, which spares the torn-line check taking it again.
bool write_line(int fd, const LogLine& line, off_t size) noexcept;

// Ends the file at path with a newline when its last line was cut short
// (a writer killed mid-line). A writer calls it for a file it moves on
// from, so that no log file is left ending in a torn line. Needs the lock
// that guards path.
void end_torn_line(const char* path) noexcept;

// Replaces to with a copy of from: the copy is written to tmp, which must
// be in the folder of to, and renamed over to, so that to is never seen
// half written and a failed copy leaves the previous to as it was. True on
// success; a failed copy removes tmp.
bool copy_into_place(const char* from, const char* to, const char* tmp) noexcept;

// Takes a log lock through take(), retrying when a signal interrupted the
// wait; the writers go on without the lock when it cannot be taken.
int take_lock(int (*take)()) noexcept;

}  // namespace qorn::logging

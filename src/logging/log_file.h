// File helpers shared by the log writers (internal).
//
// Every process of the device appends to the same files, so a line is
// always written by one write on a descriptor opened with O_APPEND: the
// kernel places it whole at the end of the file, whoever else writes.
//
// The log folders are shared by several users of the device, and a member
// of their group may plant a link, a pipe or a second name of another file
// under a log name. Every log file is therefore opened relative to a handle
// on its folder that itself is no link, never through a link, and only a
// regular file with one name is written to. Judging a file, copying it and
// ending its torn line go through the one descriptor opened for it, so the
// name cannot be swapped in between.
#pragma once

#include <sys/types.h>

#include <atomic>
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

// A handle on one of the log folders above, for opening the files in it.
// Refused when the folder's own name is a link. Invalid on failure, with
// errno set (ENOENT: no such folder).
UniqueFd open_folder(const char* dir) noexcept;

// A handle on a log folder that the writers of a process keep, for the
// lines, which cannot afford opening the folder each time: each open costs
// a line about a seventh more. Once a second, and whenever a file cannot be
// opened in it for want of the folder, it is compared with what the
// folder's name now stands for and opened anew when that changed, so that
// lines follow a folder made anew. Constant-initialised.
class KeptFolder {
 public:
  explicit constexpr KeptFolder(const char* dir) noexcept : dir_(dir) {}
  // The handle, or -1 (errno set) when the folder cannot be opened.
  int get() noexcept;
  // Opens the folder anew (after an open in it failed with ENOENT).
  int renew() noexcept;

 private:
  const char* dir_;
  std::atomic<int> fd_{-1};
  std::atomic<std::time_t> checked_{-1};
  std::atomic<unsigned long long> dev_{0};
  std::atomic<unsigned long long> ino_{0};
};

struct FileInfo {
  off_t size = 0;
  std::time_t mtime = 0;
};

inline bool is_full(const FileInfo& info) noexcept { return info.size >= kFullSize; }

// Opens name in the folder dir for appending, creating it (mode 0666 less
// umask) when missing, and fills info from the descriptor. Read access too,
// for the last-byte check of write_line; where only writing is allowed, the
// file is opened write-only and the check is skipped. Invalid for a link,
// anything but a regular file, or a file with a second name: the caller
// writes that line nowhere, as for a file that cannot be opened.
UniqueFd open_append(int dir, const char* name, FileInfo* info = nullptr) noexcept;
// The same, then cut to zero length (only once the file has passed the
// checks: a cut through a second name would reach the other file).
UniqueFd open_truncate(int dir, const char* name) noexcept;

// One log line, "[local time] text\n". The text is measured before the
// writer takes its lock; the time is put in by write_line, under the lock,
// so that the lines of a file stand in the order of their times.
// The text is not copied: it must outlive the line.
class LogLine {
 public:
  explicit LogLine(const char* text) noexcept;

 private:
  friend bool write_line(int fd, const LogLine& line, off_t size) noexcept;
  const char* body_;
  std::size_t body_len_;
};

// Writes the line, stamped with the time now, as one write on fd, whose
// size the caller took under the lock that guards it (see open_append).
// True when all of it was written.
bool write_line(int fd, const LogLine& line, off_t size) noexcept;

// Ends the file open on fd, of the given size, with a newline when its last
// line was cut short (a writer killed mid-line). A writer calls it for a
// file it moves on from, so that no log file is left ending in a torn line.
// Needs the lock that guards the file.
void end_torn_line(int fd, off_t size) noexcept;
// The same for name in dir, when it exists and passes open_append's checks.
void end_torn_line(int dir, const char* name) noexcept;

// Copies the whole file open on from (from its start) into folder dir and
// hands the copy to commit(), which renames it to where it belongs: the
// copy goes to a temporary file of a name of this writer's own ("<prefix>.
// <pid>.<thread id>.tmp"), made by exclusive creation, so that nothing
// planted in advance is written through and no reader sees a half-written
// file under the final name. commit() gets the folder and the temporary
// name and returns whether it renamed; after a failed copy it is called with
// (-1, nullptr), so that what it does besides renaming still happens. A
// temporary file that was not renamed is removed. True when the copy is in
// place.
//
// Temporary files of this prefix that a writer killed mid-copy left behind
// are removed first, but only those of writers that are gone. The callers
// hold the debug-log lock.
bool copy_into_place(int from, int dir, const char* prefix,
                     bool (*commit)(int dir, const char* tmp)) noexcept;

// Takes a log lock through take(), retrying when a signal interrupted the
// wait; the writers go on without the lock when it cannot be taken.
int take_lock(int (*take)()) noexcept;

}  // namespace qorn::logging

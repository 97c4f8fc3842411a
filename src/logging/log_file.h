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

// Makes sure the log directory exists (one level, mode 0777 less umask).
// 0 when it exists or was created, -1 when creating it failed.
int ensure_log_dir() noexcept;

// Opens path for appending, creating it (mode 0666 less umask) when missing.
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

// Writes "[local time] text\n" as one write. True when all of it was written.
bool write_line(int fd, const char* text) noexcept;

// Copies the file at from to to, replacing to. True on success.
bool copy_file(const char* from, const char* to) noexcept;

// Takes a log lock through take(), retrying when a signal interrupted the
// wait; the writers go on without the lock when it cannot be taken.
int take_lock(int (*take)()) noexcept;

}  // namespace qorn::logging

// File helpers shared by the log writers (internal).
//
// Every process of the device appends to the same files, so a line is
// always written by one write on a descriptor opened with O_APPEND: the
// kernel places it whole at the end of the file, whoever else writes.
//
// The log folders are shared by several users of the device, and a member
// of their group may plant a link, a pipe or a second name of another file
// under a log name, or put a link in place of a log folder. The device's
// set-up may equally keep its logs on another partition through a link of
// its own (/var/www/elog -> /data/elog). A link at a folder name or a log
// file name is therefore followed only under the link rule of
// common/shared_folder.h (a link made by root or this process's user, in a
// folder that one of them owns), and every step on a folder's entries (create, append,
// cut, rename, unlink, list) is taken relative to the one handle that was
// checked, never by a path. Only a regular file with one name is written
// to. Judging a file, copying it and ending its torn line go through the
// one descriptor opened for it, so the name cannot be swapped in between.
//
// Every writer holds a log lock across system calls that are cancellation
// points; built without exceptions, a cancelled thread runs no clean-up, so
// the writers turn cancellation off while they hold a lock (NoCancel).
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <ctime>

#include "common/unique_fd.h"

namespace qorn::logging {

inline constexpr char kWwwDir[] = "/var/www";
inline constexpr char kLogDir[] = "/var/www/elog";
inline constexpr char kLogDirName[] = "elog";  // kLogDir's name in kWwwDir

// A log file of this size or more is full; the size is taken before the
// next line is appended, so a file may pass it by its last line.
inline constexpr off_t kFullSize = 4194304;

// The longest line a log's readers and saves keep whole. The device's
// writers compose at most 1,046 bytes a line, but qorn_debug_log_write and
// add_evenetlog write a caller's text of any length, and a writer that could
// not take the lock may append to a file that another has just filled. A
// full file is never appended to again by a writer that holds the lock.
inline constexpr off_t kLongLineMax = off_t{64} * 1024;
// What a save copies at most: whatever lies beyond was not written by a
// log writer (a file stretched or filled by hand), and copying it could
// fill the log folder's file system while the debug-log lock is held.
inline constexpr off_t kSaveMax = kFullSize + kLongLineMax;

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

// Makes sure the log directory exists (one level, mode 0777 less umask,
// made inside /var/www as opened under the link rule). 0 when it exists or
// was created, -1 when creating it failed.
int ensure_log_dir() noexcept;

// A handle (O_PATH) on one of the log folders above, for opening the files
// in it, reached under the link rule. Invalid on failure, with errno set
// (ENOENT: no such folder; EACCES: a link on the way nobody trusts).
UniqueFd open_folder(const char* dir) noexcept;

// A handle on a log folder that the writers of a process keep, for the
// lines, which cannot afford walking the path each time: the walk costs a
// line several times what the line costs. Once a second, and whenever a
// file cannot be opened in it for want of the folder, the path is walked
// again under the link rule; when it leads to another folder (one made
// anew, or a link set to another target), the kept number is made to refer
// to that folder by dup3, which swaps it in one step: a thread opening a
// file in it meanwhile opens it in the old folder or the new one, and no
// descriptor is left behind.
//
// The number belongs to the program as much as to us: a program that closes
// its descriptors (to become a daemon) may get it back for a file or a
// folder of its own. So dup3 goes onto the number only while it still
// refers to the folder installed there (its device and inode, recorded at
// install); otherwise the number is left to whoever has it now and the
// fresh handle is kept under its own number. Constant-initialised.
class KeptFolder {
 public:
  explicit constexpr KeptFolder(const char* dir) noexcept : dir_(dir) {}
  // The handle, or -1 (errno set) when the folder cannot be opened.
  int get() noexcept;
  // Walks the path now (after an open in the folder failed with ENOENT).
  int renew() noexcept;

 private:
  // Whether the kept number still refers to the folder installed there.
  bool still_ours(int fd, const struct stat& held) const noexcept;
  void record(int fd, const struct stat& st) noexcept;
  const char* dir_;
  std::atomic<int> fd_{-1};
  std::atomic<std::time_t> checked_{-1};
  // The folder installed at fd_. Written and read only by the thread that
  // holds busy_ (the thread id, 0 when free): renewing is rare, and one
  // thread at a time decides over the number.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<pid_t> busy_{0};
};

// Whether name stands in the folder dir: a plain entry of any kind, a link
// trusted under the rule whose target exists, or a link of anyone else (the
// name is taken, though nobody writes through it). False for an invalid
// dir, as for a missing folder.
bool entry_exists(int dir, const char* name) noexcept;

// Turns cancellation off for as long as it lives and puts the caller's
// state back after. A log writer holds a lock across open, write and fsync;
// a thread cancelled there would keep it for good (no destructor runs
// without exceptions, and a System V semaphore's undo acts only when the
// whole process ends). Made once the lock is taken, so that a thread
// waiting for the lock can still be cancelled there.
class NoCancel {
 public:
  NoCancel() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~NoCancel() { ::pthread_setcancelstate(old_, nullptr); }
  NoCancel(const NoCancel&) = delete;
  NoCancel& operator=(const NoCancel&) = delete;

 private:
  int old_ = PTHREAD_CANCEL_ENABLE;
};

struct FileInfo {
  off_t size = 0;
  std::time_t mtime = 0;
};

inline bool is_full(const FileInfo& info) noexcept { return info.size >= kFullSize; }

// Opens name in the folder dir for appending, creating it (mode 0666 less
// umask) when missing, and fills info from the descriptor. Read access too,
// for the last-byte check of write_line; where only writing is allowed, the
// file is opened write-only and the check is skipped. A link at the name
// is followed only under the link rule (a trusted link's missing target is
// created, as an open through it would). Invalid for a link of anyone
// else, anything but a regular file, or a file with a second name: the
// caller writes that line nowhere, as for a file that cannot be opened.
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

// Copies the file open on from (from its start, at most kSaveMax bytes,
// holes kept as holes) into folder dir and hands the copy to commit(),
// which renames it to where it belongs: the copy goes to a temporary file
// of a name of this writer's own ("<prefix>.<pid>.<thread id>.tmp"), made
// by exclusive creation, so that nothing planted in advance is written
// through and no reader sees a half-written file under the final name. A
// larger file is saved cut to kSaveMax, ended with a newline when the cut
// falls inside a line; a file cut shorter by another process meanwhile is
// saved as far as it could be read. commit() gets the folder and the
// temporary name and returns whether it renamed; after a failed copy it is
// called with (dir, nullptr), so that what it does besides renaming still
// happens in that folder (dir may be -1: no folder). A temporary file that
// was not renamed is removed. True when the copy is in place.
//
// Temporary files of this prefix that a writer killed mid-copy left behind
// are removed first, but only those of writers that are gone. The callers
// hold the debug-log lock.
bool copy_into_place(int from, int dir, const char* prefix,
                     bool (*commit)(int dir, const char* tmp)) noexcept;

// The event ring's slot for a saved debug log in the folder dir (see
// find_NextFileToSave); dir -1 finds no file there.
int next_file_to_save(int dir) noexcept;

// Takes a log lock through take(), retrying when a signal interrupted the
// wait; the writers go on without the lock when it cannot be taken.
int take_lock(int (*take)()) noexcept;

}  // namespace qorn::logging

// Debug prints: standard error, the debug log pair in /var/www (two files
// that take turns; a full one is saved into the log directory) and the
// voice-feature log. Every file writer holds the debug-log lock, which also
// guards the pair's index in the system status record.
//
// Lock order: the debug-log lock first, then the event-log lock. Only the
// save of a full debug log into the event ring holds both, and only for
// choosing its slot and renaming the finished copy into it: the slot is a
// ring file, which the event writers append to under the event-log lock.
// The event writers never take the debug-log lock, so the order cannot
// cross.
#include <fcntl.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "event_ring_layout.h"
#include "log_file.h"
#include "log_format.h"

namespace {

namespace ring = qorn::logging::ring;
using qorn::UniqueFd;
using qorn::logging::FileInfo;
using qorn::logging::is_full;
using qorn::logging::kLogDir;
using qorn::logging::kWwwDir;
using qorn::logging::LogLine;
using qorn::logging::open_append;
using qorn::logging::open_folder;
using qorn::logging::open_truncate;
using qorn::logging::write_line;

// index 0 is qorn1.log, index 1 is qorn2.log
constexpr char kPairNames[][sizeof "qorn1.log"] = {"qorn1.log", "qorn2.log"};
constexpr char kParlowireName[] = "Parlowire.log";
constexpr char kParlowireSavedName[] = "Parlowire1.log";
// Prefixes of the temporary names of the copies into the log directory.
constexpr char kSaveTempPrefix[] = ".qornEvent-save";
constexpr char kParlowireTempPrefix[] = ".Parlowire1";

// "/var/www", kept for the lines of this process.
constinit qorn::logging::KeptFolder www_folder{kWwwDir};

// Opens name in "/var/www" for appending, or cut to nothing; the kept
// folder is opened anew once when it went away.
UniqueFd open_www(const char* name, FileInfo* info, bool cut = false) {
  auto open = [&](int dir) { return cut ? open_truncate(dir, name) : open_append(dir, name, info); };
  UniqueFd fd = open(www_folder.get());
  if (!fd && errno == ENOENT) fd = open(www_folder.renew());
  return fd;
}

void append_line(const char* name, const LogLine& text) {
  FileInfo info;
  UniqueFd fd = open_www(name, &info);
  write_line(fd.get(), text, info.size);
}

void restart_with_line(const char* name, const LogLine& text) {
  UniqueFd fd = open_www(name, nullptr, true);
  write_line(fd.get(), text, 0);  // just cut to nothing: no torn line
}

// Under the event-log lock, after the copy: the slot is chosen, made room
// for and filled by one rename in one step for the event writers too (see
// the lock order above). A failed copy still chooses the slot: its message
// and room are the same.
bool rename_into_slot(int dir, const char* tmp) {
  const bool locked = qorn::logging::take_lock(qorn_evtlog_lock) == 0;
  // In the folder the copy went to, never by path: a member may have put a
  // link at the folder's name since, and the room made here deletes a file.
  const int slot = qorn::logging::next_file_to_save(dir);
  const bool renamed =
      tmp && slot >= 0 && slot < ring::kRingFiles && ::renameat(dir, tmp, dir, ring::file_name(slot)) == 0;
  // Only a lock taken is given back: a release without a take would free
  // it for two holders at once.
  if (locked) qorn_evtlog_unlock();
  return renamed;
}

// Saves the full debug log open on fd into the event ring. The copy, the
// long part, runs under the debug-log lock alone, into a temporary file:
// the event writers of every process wait only for the rename.
void save_into_ring(int fd) {
  const UniqueFd elog = open_folder(kLogDir);
  // A failed save (no log directory) does not hold the switch up.
  qorn::logging::copy_into_place(fd, elog.get(), kSaveTempPrefix, rename_into_slot);
}

// Index 0 or 1: the current file is known.
void write_known(int index, const LogLine& text) {
  const char* name = kPairNames[index];
  FileInfo info;
  UniqueFd fd = open_www(name, &info);
  if (!fd) {
    append_line(name, text);
    return;
  }
  // One size for the full check and the torn-line check.
  if (!is_full(info)) {
    write_line(fd.get(), text, info.size);
    return;
  }
  // This file is left until the pair comes round to it again. It is ended,
  // judged and copied through the one descriptor.
  qorn::logging::end_torn_line(fd.get(), info.size);
  save_into_ring(fd.get());
  fd.reset();
  int other = index == 0 ? 1 : 0;
  qorn_shm_set_debug_log_index(other);
  restart_with_line(kPairNames[other], text);
}

// Any other index: choose the current file from what is on disk.
void write_undetermined(const LogLine& text) {
  if (!qorn::logging::entry_exists(www_folder.get(), kPairNames[0])) {
    qorn_shm_set_debug_log_index(0);
    restart_with_line(kPairNames[0], text);
    return;
  }
  FileInfo one;
  FileInfo two;
  UniqueFd first = open_www(kPairNames[0], &one);
  if (UniqueFd second = open_www(kPairNames[1], &two); !second) two = {};
  if (!first) one = {};
  if (one.mtime > two.mtime && is_full(one)) {
    // qorn1.log is left as any full file of the pair is: whole.
    qorn::logging::end_torn_line(first.get(), one.size);
    qorn_shm_set_debug_log_index(1);
    restart_with_line(kPairNames[1], text);
    return;
  }
  qorn_shm_set_debug_log_index(0);
  if (first) {
    write_line(first.get(), text, one.size);
  } else {
    append_line(kPairNames[0], text);
  }
}

// The copy of a voice log that crossed file systems takes its place.
bool rename_over_saved(int dir, const char* tmp) {
  return tmp && ::renameat(dir, tmp, dir, kParlowireSavedName) == 0;
}

// Moves the full voice-feature log open on fd aside; a failed move leaves
// it in place.
void move_aside(int www, int fd, const FileInfo& info) {
  qorn::logging::end_torn_line(fd, info.size);
  const UniqueFd elog = open_folder(kLogDir);
  if (!elog) return;
  // Its last lines reach the disk before its new name can: a power cut must
  // not leave a moved-aside log that lacks them.
  ::fsync(fd);
  if (::renameat(www, kParlowireName, elog.get(), kParlowireSavedName) == 0) return;
  if (errno != EXDEV) return;
  // Another file system: a copy of what was judged, renamed over the
  // previous one, which a failed copy therefore keeps.
  if (qorn::logging::copy_into_place(fd, elog.get(), kParlowireTempPrefix, rename_over_saved)) {
    ::unlinkat(www, kParlowireName, 0);
  }
}

// Only a lock taken is given back: a release without a take would free it
// for two holders at once. A write without the lock reports -1.
int release_if_taken(bool locked) { return locked ? qorn_dbglog_unlock() : -1; }

}  // namespace

extern "C" {

int qorn_debug_print(int32_t target, const char* tag, const char* format, ...) {
  if (!tag && !format) return 0;

  // 1022 characters of tag and message, then room for the newline and NUL.
  char text[1024];
  constexpr std::size_t kTextMax = sizeof text - 2;
  std::size_t len = 0;
  text[0] = '\0';
  if (tag) {
    // "[tag] ", cut at kTextMax; copied rather than formatted, which costs
    // many times the copy.
    auto put = [&text, &len](const char* part, std::size_t n) {
      n = std::min(n, kTextMax - len);
      std::memcpy(text + len, part, n);
      len += n;
    };
    put("[", 1);
    put(tag, std::strlen(tag));
    put("] ", 2);
    text[len] = '\0';
  }
  if (format && len < kTextMax) {
    va_list args;
    va_start(args, format);
    int n = qorn::logging::format_text(text + len, kTextMax + 1 - len, format, args);
    va_end(args);
    if (n > 0) len = std::min(len + static_cast<std::size_t>(n), kTextMax);
  }

  // Target 0 never needs the mode; reading it first would give the same.
  int mode = target == 0 ? 0 : qorn_shm_get_debug_log_mode();
  if (mode == 0 || target == 0) {
    text[len] = '\n';
    // The text goes out as it is, never as a format.
    return static_cast<int>(std::fwrite(text, 1, len + 1, stderr));
  }
  if (target == mode || target == QORN_DBG_TO_LOG) return qorn_debug_log_write(text);
  if (target == QORN_DBG_TO_PARLOWIRE) return qorn_parlowire_log_write(text);
  return 0;
}

int qorn_debug_log_write(const char* text) {
  const LogLine line(text);
  // Without the lock the line is still written.
  const bool locked = qorn::logging::take_lock(qorn_dbglog_lock) == 0;
  const qorn::logging::NoCancel no_cancel;
  int index = qorn_shm_get_debug_log_index();
  if (index == 0 || index == 1) {
    write_known(index, line);
  } else {
    write_undetermined(line);
  }
  return release_if_taken(locked);
}

int qorn_parlowire_log_write(const char* text) {
  const LogLine line(text);
  const bool locked = qorn::logging::take_lock(qorn_dbglog_lock) == 0;
  const qorn::logging::NoCancel no_cancel;
  {
    FileInfo info;
    UniqueFd fd = open_www(kParlowireName, &info);
    if (fd && is_full(info)) {
      move_aside(www_folder.get(), fd.get(), info);
      fd.reset();
    }
    if (fd) {
      write_line(fd.get(), line, info.size);
    } else {
      append_line(kParlowireName, line);  // a new file after the move
    }
  }
  return release_if_taken(locked);
}

}  // extern "C"

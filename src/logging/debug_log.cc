// Debug prints: standard error, the debug log pair in /var/www (two files
// that take turns; a full one is saved into the log directory) and the
// voice-feature log. Every file writer holds the debug-log lock, which also
// guards the pair's index in the system status record.
//
// Lock order: the debug-log lock first, then the event-log lock. Only the
// save of a full debug log into the event ring holds both: its target is a
// ring file, which the event writers append to under the event-log lock.
// The event writers never take the debug-log lock, so the order cannot
// cross.
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log_file.h"
#include "log_format.h"

namespace {

using qorn::UniqueFd;
using qorn::logging::file_info;
using qorn::logging::fixed_path;
using qorn::logging::is_full;
using qorn::logging::kLogDir;
using qorn::logging::kPathMax;
using qorn::logging::kWwwDir;
using qorn::logging::LogLine;
using qorn::logging::open_append;
using qorn::logging::open_truncate;
using qorn::logging::write_line;

// index 0 is qorn1.log, index 1 is qorn2.log
constexpr qorn::logging::FixedPath kPairPaths[] = {fixed_path(kWwwDir, "/qorn", 1, ".log"),
                                                   fixed_path(kWwwDir, "/qorn", 2, ".log")};
constexpr qorn::logging::FixedPath kParlowirePath = fixed_path(kWwwDir, "/Parlowire.log");

const char* pair_path(int index) { return kPairPaths[index].text; }

void append_line(const char* path, const LogLine& text) {
  UniqueFd fd = open_append(path);
  write_line(fd.get(), text);
}

void restart_with_line(const char* path, const LogLine& text) {
  UniqueFd fd = open_truncate(path);
  write_line(fd.get(), text, 0);  // just cut to nothing: no torn line
}

// Saves the full debug log at path into the event ring, under the
// event-log lock as well (see the lock order above): the slot is chosen,
// made room for and filled in one step for the event writers too. The copy
// is renamed into place, so a saver killed mid-copy leaves no cut file.
void save_into_ring(const char* path) {
  const bool locked = qorn::logging::take_lock(qorn_evtlog_lock) == 0;
  char saved[kPathMax];
  char tmp[kPathMax];
  std::snprintf(saved, sizeof saved, "%s/qornEvent%d.log", kLogDir, find_NextFileToSave());
  std::snprintf(tmp, sizeof tmp, "%s/.qornEvent-save.tmp", kLogDir);
  // A failed save (no log directory) does not hold the switch up.
  qorn::logging::copy_into_place(path, saved, tmp);
  // Only a lock taken is given back: a release without a take would free
  // it for two holders at once.
  if (locked) qorn_evtlog_unlock();
}

// Index 0 or 1: the current file is known.
void write_known(int index, const LogLine& text) {
  const char* path = pair_path(index);
  UniqueFd fd = open_append(path);
  if (!fd) {
    append_line(path, text);
    return;
  }
  // One size for the full check and the torn-line check.
  const qorn::logging::FileInfo info = file_info(fd.get());
  if (!is_full(info)) {
    write_line(fd.get(), text, info.size);
    return;
  }
  fd.reset();
  // This file is left until the pair comes round to it again.
  qorn::logging::end_torn_line(path);
  save_into_ring(path);
  int other = index == 0 ? 1 : 0;
  qorn_shm_set_debug_log_index(other);
  restart_with_line(pair_path(other), text);
}

// Any other index: choose the current file from what is on disk.
void write_undetermined(const LogLine& text) {
  const char* first = pair_path(0);
  const char* second = pair_path(1);
  if (!qorn_file_exists(first)) {
    qorn_shm_set_debug_log_index(0);
    restart_with_line(first, text);
    return;
  }
  qorn::logging::FileInfo one;
  qorn::logging::FileInfo two;
  if (UniqueFd fd = open_append(first)) one = file_info(fd.get());
  if (UniqueFd fd = open_append(second)) two = file_info(fd.get());
  if (one.mtime > two.mtime && is_full(one)) {
    qorn_shm_set_debug_log_index(1);
    restart_with_line(second, text);
    return;
  }
  qorn_shm_set_debug_log_index(0);
  append_line(first, text);
}

// Moves a full voice-feature log aside; a failed move leaves it in place.
void move_aside(const char* from) {
  qorn::logging::end_torn_line(from);
  char to[kPathMax];
  std::snprintf(to, sizeof to, "%s/Parlowire1.log", kLogDir);
  if (::rename(from, to) == 0) return;
  if (errno != EXDEV) return;
  // Another file system: a copy renamed over the previous one, which a
  // failed copy therefore keeps.
  char tmp[kPathMax];
  std::snprintf(tmp, sizeof tmp, "%s/.Parlowire1.tmp", kLogDir);
  if (qorn::logging::copy_into_place(from, to, tmp)) ::unlink(from);
}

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
  qorn::logging::take_lock(qorn_dbglog_lock);
  int index = qorn_shm_get_debug_log_index();
  if (index == 0 || index == 1) {
    write_known(index, line);
  } else {
    write_undetermined(line);
  }
  return qorn_dbglog_unlock();
}

int qorn_parlowire_log_write(const char* text) {
  const LogLine line(text);
  qorn::logging::take_lock(qorn_dbglog_lock);
  const char* path = kParlowirePath.text;
  {
    UniqueFd fd = open_append(path);
    const qorn::logging::FileInfo info = fd ? file_info(fd.get()) : qorn::logging::FileInfo{};
    if (fd && is_full(info)) {
      fd.reset();
      move_aside(path);
    }
    if (fd) {
      write_line(fd.get(), line, info.size);
    } else {
      fd = open_append(path);  // a new file after the move
      write_line(fd.get(), line);
    }
  }
  return qorn_dbglog_unlock();
}

}  // extern "C"

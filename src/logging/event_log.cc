// Event log: a ring of eight files in the log directory, shared by every
// process of the device and serialised by the event-log lock.
#include <fcntl.h>
#include <qorn/logging.h>
#include <qorn/sync_toolkit.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "event_ring_layout.h"
#include "log_file.h"
#include "log_format.h"

namespace {

namespace ring = qorn::logging::ring;
using qorn::logging::kLogDir;
using ring::kRingFiles;

// Tag texts by value; index 0 stands for "no tag". Each holds its length,
// so that no line pays a strlen, and its text, so that the tables hold no
// pointers for the loader to relocate.
struct Tag {
  std::uint8_t size;
  char text[9];
};
template <std::size_t N>
constexpr Tag tag(const char (&text)[N]) {
  static_assert(N <= sizeof Tag::text, "a tag longer than its slot");
  Tag t{static_cast<std::uint8_t>(N - 1), {}};
  for (std::size_t i = 0; i + 1 < N; ++i) t.text[i] = text[i];
  return t;
}
constexpr Tag kSeverityTags[] = {{},           tag("LOW"),      tag("MINOR"),  tag("NORMAL"),
                                 tag("MAJOR"), tag("CRITICAL"), tag("BLOCKER")};
constexpr Tag kKindTags[] = {{}, tag("DEBUG"), tag("INFO"), tag("WARN"), tag("ERROR"), tag("FATAL")};
constexpr Tag kCategoryTags[] = {
    {},          tag("STREAM"),   tag("SOURCE"), tag("AUDIO"), tag("OUTPUT"), tag("NETWORK"), tag("DATETIME"),
    tag("USER"), tag("SECURITY"), tag("SYSTEM")};

template <std::size_t N>
std::string_view tag_for(const Tag (&tags)[N], uint32_t value) {
  return value < N ? std::string_view(tags[value].text, tags[value].size) : std::string_view{};
}

// Current ring file is number event_log_index + 1; -1 until this process's
// first event (and while all eight files exist). Each process keeps its own.
constinit std::atomic<int> event_log_index{-1};
// Whether this process has written its first event.
constinit std::atomic<bool> ring_checked{false};

// Both relative to the log directory's handle, never by path: the folder
// name may be a link, and only the folder that was checked is looked at.
bool event_file_exists(int dir, int number) {
  return qorn::logging::entry_exists(dir, ring::file_name(number));
}

void remove_event_file(int dir, int number) {
  ::unlinkat(dir, ring::file_name(number), 0);  // a missing file is fine
}

int report_last(int line, int result, int second) {
  // Text fixed by the device's peers; the caller gives the number.
  std::fprintf(stderr, "[%s]:%d index_to_save=%d, %d\n", "find_LastEventLog", line, result, second);
  return result;
}

// Writes one line to the ring under the event-log lock.
int append_event(const char* text, bool make_dir);

// find_LastEventLog in the folder dir.
int last_event_log(int dir);

// Appends tag as "[tag]" at text + *len within size bytes. Copied rather
// than formatted: an snprintf per tag costs many times the copy.
void append_tag(char* text, std::size_t size, std::size_t* len, std::string_view tag) {
  if (tag.empty()) return;
  const std::size_t n = tag.size();
  if (*len + n + 3 > size) return;  // "[", tag, "]" and the terminator
  text[(*len)++] = '[';
  std::memcpy(text + *len, tag.data(), n);
  *len += n;
  text[(*len)++] = ']';
  text[*len] = '\0';
}

}  // namespace

extern "C" {

int qorn_event_log(uint32_t severity, uint32_t kind, uint32_t category, const char* format, ...) {
  if (!format) return qorn::logging::ensure_log_dir();

  // A severity without a tag writes the line without one; a text longer
  // than the buffer is cut.
  char text[1024];
  std::size_t len = 0;
  text[0] = '\0';
  append_tag(text, sizeof text, &len, tag_for(kSeverityTags, severity));
  append_tag(text, sizeof text, &len, tag_for(kKindTags, kind));
  append_tag(text, sizeof text, &len, tag_for(kCategoryTags, category));
  va_list args;
  va_start(args, format);
  qorn::logging::format_text(text + len, sizeof text - len, format, args);
  va_end(args);
  // The log directory is made when the line finds it missing, not tested
  // before every line: that would cost each line a system call.
  return append_event(text, true);
}

// The name is fixed by the device's peers, as spelt.
int add_evenetlog(const char* text) { return append_event(text, false); }

}  // extern "C"

namespace {

// The log directory, kept for the event lines of this process.
constinit qorn::logging::KeptFolder log_folder{kLogDir};

// The log directory's handle, after it was found gone (renew) or to begin
// with; with make_dir, a missing directory is created and opened.
int log_folder_handle(bool make_dir, bool renew) {
  int dir = renew ? log_folder.renew() : log_folder.get();
  if (dir < 0 && make_dir && errno == ENOENT && qorn::logging::ensure_log_dir() == 0)
    dir = log_folder.renew();
  return dir;
}

// Where the ring really stands, for a writer whose current file (number
// index + 1) is full. Other processes may have moved the ring on since this
// one last wrote, and a rotation from an old position would delete the file
// they write to now. The files that follow index up to the first gap are
// what the ring moved through: one of them below the full size is being
// written, the newest such one if several, and no rotation is due.
// Otherwise the ring stands at the last of them. Where no gap follows at
// all (a save filled it), a file with room is still the one being written:
// a rotation from here would delete the file after this one's next, which
// may be it. Only with every file full does the writer rotate from its own
// file, as every writer does.
// Returns the index, whether that file still has room, and whether a gap
// was found.
struct RingPosition {
  int index;
  bool has_room;
  bool gap;
};
RingPosition where_ring_stands(int dir, int index) {
  RingPosition at{index, false, false};
  struct timespec newest {};
  for (int step = 1; step < kRingFiles; ++step) {
    const int next = (index + step) % kRingFiles;
    struct stat st {};
    if (::fstatat(dir, ring::file_name(ring::number_of_index(next)), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      at.gap = true;
      return at;
    }
    if (st.st_size < qorn::logging::kFullSize) {
      if (!at.has_room || st.st_mtim.tv_sec > newest.tv_sec ||
          (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec > newest.tv_nsec)) {
        at.index = next;
        at.has_room = true;
        newest = st.st_mtim;
      }
    } else if (!at.has_room) {
      at.index = next;
    }
  }
  return at.has_room ? at : RingPosition{index, false, false};
}

// Ends torn lines in ring files that no save can be writing, at a
// process's first event. Saved debug logs go to the numbers 0 to 7, and a
// peer of an earlier build copies them in place under the debug-log lock
// alone, so a short file there may be a save under way: an appended
// newline would land inside it. Number 8 is never a save's slot; its lines
// come from event writers only, who all hold the event-log lock held here.
void end_torn_lines_out_of_saves_reach(int dir) {
  qorn::logging::end_torn_line(dir, ring::file_name(kRingFiles));
}

int append_event(const char* text, bool make_dir) {
  const qorn::logging::LogLine line(text);
  // Without the lock the line is still written.
  const bool locked = qorn::logging::take_lock(qorn_evtlog_lock) == 0;
  const qorn::logging::NoCancel no_cancel;

  int index = event_log_index.load();
  // The ring's position is read from the folder the path leads to now: the
  // kept handle may still be a folder removed within the last second.
  int dir = log_folder_handle(make_dir, index < 0);
  if (index < 0) index = last_event_log(dir);
  // A process's first event looks behind the ring once: a writer killed
  // mid-line may have left a file that nobody appends to again.
  if (!ring_checked.exchange(true)) end_torn_lines_out_of_saves_reach(dir);

  // One descriptor serves the size check, the torn-line check and, unless
  // the file is full, the append; the lock keeps them in one step for every
  // writer. The size is taken once for both checks.
  qorn::logging::FileInfo info;
  const char* name = ring::file_name(ring::number_of_index(index));
  qorn::UniqueFd fd = qorn::logging::open_append(dir, name, &info);
  if (!fd && errno == ENOENT) {
    // The directory went away since this process kept it.
    dir = log_folder_handle(make_dir, true);
    fd = qorn::logging::open_append(dir, name, &info);
  }
  bool rotate = fd && qorn::logging::is_full(info);
  // While all eight files exist (index -1) the position was just read from
  // the directory.
  if (rotate && index >= 0) {
    // Look again before deleting anything: the ring may be further on.
    const RingPosition at = where_ring_stands(dir, index);
    rotate = !at.has_room;
    if (at.has_room && !at.gap) {
      // No gap shows where the ring ends, so every process that starts now
      // would take the wrong file for current (find_LastEventLog gives -1).
      // Restore it as a rotation into the file with room would have left
      // it: the file after that one, the oldest, goes.
      ::unlinkat(dir, ring::file_name(ring::next_number(ring::number_of_index(at.index))), 0);
    }
    if (at.index != index) {
      index = at.index;
      info = {};
      fd = qorn::logging::open_append(dir, ring::file_name(ring::number_of_index(index)), &info);
    }
  }
  if (rotate) {
    // The file left behind gets no more lines: end a torn one now. It is
    // the event writers' own (the lock held here keeps them out), and no
    // save is writing it: a save's slot is chosen among missing files.
    qorn::logging::end_torn_line(fd.get(), info.size);
    fd.reset();
    const int number = ring::next_number(ring::number_of_index(index));
    index = ring::index_of_number(number);
    // Text, name and number 431 fixed by the device's peers.
    std::fprintf(stderr, "[%s]:%d filename=%s\n", "add_evenetlog", 431, ring::file_path(number));
    // Keep one gap behind the new current file, so the ring shows its end.
    ::unlinkat(dir, ring::file_name(ring::next_number(number)), 0);  // a missing file is fine
    info = {};
    fd = qorn::logging::open_append(dir, ring::file_name(number), &info);
  } else if (!fd) {
    // Try the append all the same.
    fd = qorn::logging::open_append(dir, ring::file_name(ring::number_of_index(index)), &info);
  }
  event_log_index.store(index);
  qorn::logging::write_line(fd.get(), line, info.size);
  fd.reset();

  // Only a lock taken is given back: a release without a take would free
  // it for two holders at once. A write without the lock reports -1.
  return locked ? qorn_evtlog_unlock() : -1;
}

}  // namespace

namespace {

int last_event_log(int dir) {
  int missing = -1;
  for (int i = 0; i < kRingFiles; ++i) {
    if (!event_file_exists(dir, ring::number_of_index(i))) {
      missing = i;
      break;
    }
  }
  if (missing < 0) return -1;
  // 389, 384 and 379 are the device's numbers for the three cases (fixed by
  // the device's peers), not lines of this file.
  if (missing == kRingFiles - 1) return report_last(389, 6, 7);
  // Files 1 and 2 both missing: a fresh ring. Otherwise the file before the
  // gap is the one written last.
  if (missing == 0 && !event_file_exists(dir, 2)) return report_last(384, 0, 1);
  return report_last(379, (missing + kRingFiles - 1) % kRingFiles, missing + 1);
}

}  // namespace

int qorn::logging::next_file_to_save(int dir) noexcept {
  int present = 0;
  int first_missing = -1;
  for (int n = 0; n < kRingFiles; ++n) {
    if (event_file_exists(dir, n)) {
      ++present;
    } else if (first_missing < 0) {
      first_missing = n;
    }
  }
  if (first_missing >= 0 && present == kRingFiles - 1) {
    remove_event_file(dir, (first_missing + 1) % kRingFiles);
  } else {
    // Text and number 346 fixed by the device's peers.
    std::fprintf(stderr, "[%s:%d] ERROR saveindex=%d\n", "find_NextFileToSave", 346, first_missing);
  }
  return first_missing >= 0 ? first_missing : 0;
}

extern "C" {

// find_LastEventLog and find_NextFileToSave: names fixed by the device's
// peers. Both look at the log directory as the path leads to it now (a
// missing or refused folder holds no file).
int find_LastEventLog(void) { return last_event_log(qorn::logging::open_folder(kLogDir).get()); }

int find_NextFileToSave(void) {
  return qorn::logging::next_file_to_save(qorn::logging::open_folder(kLogDir).get());
}

}  // extern "C"

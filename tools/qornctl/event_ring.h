// Reading side of the event-log ring, for qornctl log.
//
// The writers append to "/var/www/elog/qornEvent<1..8>.log" and, at 4 MiB,
// move on to the next number and delete the one after it, so the ring shows
// its end as a gap: the current file is the one just before a missing one.
// A reader keeps no position of its own; it finds the current file from the
// files on disk, under the event-log lock, and holds that lock only while it
// looks and opens the files. Reading and printing happen after the release,
// on descriptors that stay valid even when a rotation deletes their file.
//
// Members of the log group may plant anything under a ring name: a link to
// a file they may not read, a pipe, a file of any size. The ring is read as
// the writers write it: the folder is opened under the shared-folder rule,
// each file relative to it with the writers' own open (a link followed only
// under that rule) and without waiting (O_NONBLOCK), and only a regular
// file with one name is read. Nothing is read under the lock, and only so much of each file as the
// writers can have put there.
#pragma once

#include <sys/types.h>

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "event_ring_layout.h"
#include "log_file.h"

namespace qorn::ctl {

inline constexpr int kRingFiles = qorn::logging::ring::kRingFiles;

// "/var/www/elog/qornEvent<number>.log"
std::string event_file_path(int number);

// The longest line shown: a longer one is shown up to here, marked as cut.
// The writers compose at most 1,046 bytes a line ("[time] ", 1,023
// characters of text, the newline); only a program that hands its own text
// to add_evenetlog writes longer ones, and 64 KiB leaves those whole too.
inline constexpr auto kLineCap = static_cast<std::size_t>(qorn::logging::kLongLineMax);
// How far one ring file is read. A writer appends only to a file below the
// full size, so a file it made ends at most one line past it; of a line
// that begins before the full size no more than kLineCap bytes are shown,
// so nothing past this bound can show anything of what a writer wrote.
// The same bound as a save of a full debug log copies.
inline constexpr off_t kReadBound = qorn::logging::kSaveMax;

// A handle (O_PATH) on the ring's folder, "/var/www/elog", reached under
// the shared-folder rule (a link only of root or this user, in a folder
// one of them owns, is followed). Invalid with errno set: ENOENT when there is none.
UniqueFd open_ring_folder();

// Ring file number opened for reading as the writers open it: relative to
// the folder handle dir, through a link only under the link rule (root's or
// this user's, in a folder one of them owns), without waiting on a pipe or
// device. Invalid with errno set; EPERM when the name holds anything but a
// regular file with one name (a second name may be any file of its owner).
UniqueFd open_ring_file(int dir, int number);

// Why the log writers would refuse what stands at name in the folder dir:
// a link the link rule refuses (and whose), or anything but a regular file
// with one name. Empty when they would write to it or nothing is there.
std::string why_refused(int dir, const char* name);

// Why the folder at path cannot be reached under the link rule: the link
// on its literal path that the rule refuses, and whose it is.
std::string why_folder_refused(const char* path);

// What the ring directory holds: for each number 0 to 8, whether anything
// is there under the name (a link is not followed), when it was last
// modified, and whether it is a file a reader opens (see open_ring_file).
struct RingState {
  std::array<bool, kRingFiles + 1> exists{};
  std::array<bool, kRingFiles + 1> readable{};
  std::array<timespec, kRingFiles + 1> mtime{};
  std::array<ino_t, kRingFiles + 1> inode{};
};
// In the folder open on dir; nothing exists where dir is invalid.
RingState ring_state(int dir);
RingState ring_state();

// Number of the current ring file for the state given:
// - no ring file: 1, where the first event goes;
// - all eight: 0, the file the writers use while they find no gap;
// - otherwise an existing file whose successor (8 wraps to 1) is missing;
//   when files went missing in more than one place, the most recently
//   modified of those.
int current_event_file(const RingState& state);

// Ring order: the numbers from the one after current around to current.
// Number 0 stands where 8 stands: a rotation from either moves to 1.
std::vector<int> ring_order(int current);

// How many rotations lead from one current file to another (0 to 7).
int rotations_between(int from, int to);

// The event-log lock, taken for the moment a reader needs. The set is
// opened, never created or reset: setting it up belongs to the store's
// start-up, and resetting it would free a lock a writer holds. Without a
// set (nothing set up yet), or after waiting kLockWaitSeconds for it, the
// reader goes on unlocked, as the writers do.
inline constexpr int kLockWaitSeconds = 5;
class RingLock {
 public:
  RingLock();
  ~RingLock();
  RingLock(const RingLock&) = delete;
  RingLock& operator=(const RingLock&) = delete;
  bool held() const { return held_; }
  bool timed_out() const { return timed_out_; }

 private:
  int id_ = -1;
  bool held_ = false;
  bool timed_out_ = false;
};

// The ring as found in one moment, oldest file first; files that could not
// be opened are left out.
struct RingFile {
  int number;
  UniqueFd fd;
};
struct RingSnapshot {
  int current = 1;
  bool lock_timed_out = false;  // looked up without the lock
  int folder_error = 0;         // errno of a folder that is there but refused
  std::vector<RingFile> files;
  // Names the writers would not write to either, with why (see why_refused).
  struct Refused {
    int number;
    std::string why;
  };
  std::vector<Refused> refused;
};
// Under the event-log lock: finds the current file and opens the ring files
// from the one after it around to it. With after set, only the files after
// that one up to the current one (those a follower has not seen yet); when
// the current file is still that one, it is opened afresh only with
// reopen_same.
RingSnapshot snapshot_ring(std::optional<int> after = std::nullopt, bool reopen_same = false);

// ---- Line filters --------------------------------------------------------

// Severity tags in rising order; level 1 is "LOW".
inline constexpr std::array<const char*, 6> kSeverityNames = {"LOW",   "MINOR",    "NORMAL",
                                                              "MAJOR", "CRITICAL", "BLOCKER"};

// "MAJOR", "major" or "4" => 4. Nothing for anything else.
std::optional<int> parse_severity(std::string_view text);

// The time stamp (19 characters) a filter compares against, from:
//   "YYYY-mm-dd HH:MM:SS", "YYYY-mm-ddTHH:MM:SS", the same without seconds,
//   "YYYY-mm-dd" (midnight), or a span back from now: "90s", "15m", "2h",
//   "1d". Times are local, as the ring writes them.
std::optional<std::string> parse_since(std::string_view text, std::time_t now);

// "[YYYY-mm-dd HH:MM:SS] " at the start of a line: the 19-character stamp.
std::optional<std::string_view> line_stamp(std::string_view line);
// The severity level of a line's first tag, 0 when it has none.
int line_severity(std::string_view line);

// Decides line by line which lines to print. A line without a time stamp
// (the rest of a message that held a newline, a line cut short) goes with
// the line before it; at the start it is kept only when nothing filters.
class LineFilter {
 public:
  LineFilter(std::optional<std::string> since, int min_severity)
      : since_(std::move(since)), min_severity_(min_severity), last_(!since_ && min_severity_ == 0) {}
  bool keep(std::string_view line);

 private:
  std::optional<std::string> since_;
  int min_severity_;
  bool last_;
};

}  // namespace qorn::ctl

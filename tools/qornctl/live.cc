#include "live.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <ostream>

#include "common/shared_folder.h"
#include "event_ring.h"
#include "qornctl.h"
#include "shm_text.h"

namespace qorn::ctl {

namespace {

using json = nlohmann::ordered_json;

// SIGINT and SIGTERM end a following command. They are blocked and taken
// with sigtimedwait, so a signal that comes between two reads is never lost
// and no handler runs in the middle of an output line. The mask of the
// calling thread is restored afterwards (tests run commands in-process).
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~StopSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits for the interval; true when a stop signal came.
  bool wait(std::chrono::milliseconds interval) {
    auto end = std::chrono::steady_clock::now() + interval;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timespec ts{static_cast<time_t>(left.count() / 1000000000),
                  static_cast<long>(left.count() % 1000000000)};
      int sig = ::sigtimedwait(&set_, nullptr, &ts);
      if (sig > 0) return true;
      if (errno == EAGAIN) return false;
      // EINTR: another signal was handled; keep waiting.
    }
  }

 private:
  sigset_t set_{}, old_{};
};

// Local wall-clock time with milliseconds: "2026-12-16 06:10:00.123".
std::string now_text() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  ::localtime_r(&ts.tv_sec, &local);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000);
  return buf;
}

// A field's value for JSON from the text read under its lock: integers as
// numbers, everything else as the escaped text.
json json_of(const shm::FieldRow& row, const std::string& text) {
  if (row.kind == shm::Kind::unsigned_int || row.kind == shm::Kind::index ||
      row.kind == shm::Kind::signed_int) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc{} && end == text.data() + text.size()) return v;
  }
  return escape_text(text);
}

void print_change(const shm::FieldRow& row, const std::string* old_text, const std::string& new_text,
                  bool as_json, std::ostream& out) {
  if (as_json) {
    json line{{"time", now_text()},
              {"field", row.name},
              {"old", old_text ? json_of(row, *old_text) : json(nullptr)},
              {"new", json_of(row, new_text)}};
    out << line.dump() << "\n";
  } else {
    out << now_text() << " " << row.name << " ";
    if (old_text) out << escape_text(*old_text) << " -> ";
    out << escape_text(new_text) << "\n";
  }
  out.flush();
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_interval(std::string_view text) {
  long scale = 1;
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
    scale = 1000;
  }
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (v < 0 || v > 3600L * 1000 / scale) return std::nullopt;
  std::chrono::milliseconds ms(v * scale);
  if (ms < std::chrono::milliseconds(10)) return std::nullopt;
  return ms;
}

int watch_fields(const std::vector<std::string>& names, std::chrono::milliseconds interval, bool as_json,
                 std::ostream& out, std::ostream& err) {
  std::vector<const shm::FieldRow*> rows;
  for (const auto& name : names) {
    const shm::FieldRow* row = shm::find_field(name);
    if (!row) return fail(err, "unknown field '" + escape_text(name) + "'", kExitUsage);
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
  }
  attach_store();
  StopSignals stop;
  std::vector<std::string> last(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!shm::read_field_text(*rows[i], last[i])) return fail(err, kNotSetUp, kExitFailure);
    print_change(*rows[i], nullptr, last[i], as_json, out);
  }
  std::string now;
  while (!stop.wait(interval)) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Each read holds the field's lock for the copy of its bytes only.
      if (!shm::read_field_text(*rows[i], now) || now == last[i]) continue;
      print_change(*rows[i], &last[i], now, as_json, out);
      last[i].swap(now);
    }
  }
  return kExitOk;
}

// ---- log -------------------------------------------------------------------

namespace {

// Shown behind a line cut at kLineCap bytes or at the end of what is read
// of a file. It follows the escaped text, so no byte of the line can be
// taken for it or run into it.
constexpr std::string_view kCutMark = " [line cut]";

// The line without an incomplete UTF-8 sequence at its end: a cut through
// a character would show its first bytes as \xNN, as if the writer had
// written them alone.
std::string_view whole_characters(std::string_view s) {
  std::size_t tail = 0;  // continuation bytes at the end
  while (tail < 3 && tail < s.size() && (static_cast<unsigned char>(s[s.size() - 1 - tail]) & 0xC0) == 0x80) {
    ++tail;
  }
  if (tail == s.size()) return s;
  const auto lead = static_cast<unsigned char>(s[s.size() - 1 - tail]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return length > tail + 1 ? s.substr(0, s.size() - 1 - tail) : s;
}

// Where the lines of the ring go: filtered, made fit for a terminal, and
// what was left out said on the error stream.
class LogPrinter {
 public:
  LogPrinter(const LogOptions& options, std::ostream& out, std::ostream& err)
      : filter_(options.since, options.min_severity), out_(out), err_(err) {}

  void line(std::string_view text, bool cut) {
    if (!filter_.keep(text)) return;
    if (cut) {
      out_ << terminal_line(whole_characters(text)) << kCutMark << "\n";
    } else {
      out_ << terminal_line(text) << "\n";
    }
  }
  void too_large(int number, off_t size) {
    err_ << "qornctl: " << event_file_path(number) << " holds " << size
         << " bytes, more than the writers make a ring file; only the first " << kReadBound << " are read\n";
  }
  void snapshot_taken(const RingSnapshot& s) {
    if (s.lock_timed_out) {
      err_ << "qornctl: the event-log lock stayed taken for " << kLockWaitSeconds
           << " s; the current file was looked up without it\n";
    }
    for (const auto& r : s.refused)
      err_ << "qornctl: " << event_file_path(r.number) << " left out: " << r.why << "\n";
  }
  // A file of the debug log pair that the writers refuse: its lines are
  // written nowhere, which nothing else would show.
  void pair_refused(const std::string& path, const std::string& why) {
    err_ << "qornctl: " << path << " refused by the log writers: " << why << "\n";
  }
  void flush() { out_.flush(); }

 private:
  LineFilter filter_;
  std::ostream& out_;
  std::ostream& err_;
};

// Reads one ring file line by line as it grows. A line is handed on only
// once its newline is there: a writer's line may be seen half-written.
// Memory stays bounded whatever the file holds: a line is kept up to
// kLineCap bytes (the rest of it is skipped), each byte is looked at once,
// and nothing past kReadBound is read.
class LineReader {
 public:
  LineReader() = default;
  LineReader(int number, UniqueFd fd) : number_(number), fd_(std::move(fd)) {
    struct stat st {};
    if (fd_ && ::fstat(fd_.get(), &st) == 0) inode_ = st.st_ino;
  }
  bool open() const { return static_cast<bool>(fd_); }
  int number() const { return number_; }
  ino_t inode() const { return inode_; }

  // Where reading stands in which file, to go on from there should the
  // ring make the same file current again (see Places).
  struct Place {
    ino_t inode = 0;
    off_t offset = 0;
    std::string head;
  };
  Place place() const {
    Place p;
    if (!fd_) return p;
    p.inode = inode_;
    p.offset = line_start_;
    p.head = head();
    return p;
  }
  // Skips what was read before when this is the same file: same inode and
  // the same first bytes (a deleted file's inode may be given to a new one).
  void resume(const Place& p) {
    if (fd_ && p.inode == inode_ && p.offset > 0 && !p.head.empty() && head(p.head.size()) == p.head) {
      offset_ = line_start_ = p.offset;
    }
  }

  // Every complete line that is there now; at the read bound, the line
  // it falls in too, cut.
  void drain(LogPrinter& printer) {
    if (!fd_ || at_bound_) return;
    char buf[65536];
    for (;;) {
      if (offset_ >= kReadBound) {
        stop_at_bound(printer);
        return;
      }
      const auto want = static_cast<std::size_t>(std::min<off_t>(sizeof buf, kReadBound - offset_));
      const ssize_t n = ::pread(fd_.get(), buf, want, offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      take(buf, static_cast<std::size_t>(n), printer);
    }
  }

  // The rest of the file, a last line without its newline included (a
  // writer was stopped in the middle of it; nobody will finish it).
  void finish(LogPrinter& printer) {
    drain(printer);
    if (!partial_.empty() || cut_) printer.line(partial_, cut_);
    partial_.clear();
    cut_ = false;
  }

 private:
  int number_ = -1;
  UniqueFd fd_;
  ino_t inode_ = 0;
  off_t offset_ = 0;      // the next byte to read
  off_t line_start_ = 0;  // where the line in partial_ begins
  std::string partial_;   // a line without its newline yet, up to kLineCap bytes of it
  bool cut_ = false;      // the line in partial_ is longer than kLineCap
  bool at_bound_ = false;

  // Hands on the lines that end in the block read at offset_, and keeps
  // the start of the one that does not end there. Only the new bytes are
  // searched for a newline.
  void take(const char* block, std::size_t size, LogPrinter& printer) {
    const off_t base = offset_;
    offset_ += static_cast<off_t>(size);
    const char* p = block;
    const char* const end = block + size;
    while (p < end) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const std::size_t length = static_cast<std::size_t>((nl ? nl : end) - p);
      if (nl && partial_.empty() && !cut_ && length <= kLineCap) {
        printer.line(std::string_view(p, length), false);  // whole in the block: no copy
      } else {
        const std::size_t room = kLineCap - partial_.size();
        partial_.append(p, std::min(length, room));
        cut_ = cut_ || length > room;
        if (nl) {
          printer.line(partial_, cut_);
          partial_.clear();
          cut_ = false;
        }
      }
      if (!nl) break;
      p = nl + 1;
      line_start_ = base + (p - block);
    }
  }

  // Read up to the bound. A file that goes on past it was not made by the
  // writers: what is there is said once, and the line the bound falls in
  // is shown cut.
  void stop_at_bound(LogPrinter& printer) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || st.st_size <= offset_) return;  // it may grow no further
    at_bound_ = true;
    printer.too_large(number_, st.st_size);
    if (!partial_.empty() || cut_) printer.line(partial_, true);
    partial_.clear();
    cut_ = false;
  }

  // The first bytes of the file (up to 64): enough to tell two files apart,
  // since every line starts with its time stamp.
  std::string head(std::size_t size = 64) const {
    char buf[64];
    ssize_t n = ::pread(fd_.get(), buf, std::min(size, sizeof buf), 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

// The place reached in each ring file. A rotation normally moves on to a
// file the writers have just emptied; but after a saved debug log filled
// the gap, all eight files exist and the rotation out of number 0 appends
// to number 1 as it is: its old lines were printed already.
class Places {
 public:
  void remember(const LineReader& r) {
    if (r.open() && r.number() >= 0 && r.number() <= kRingFiles) places_[r.number()] = r.place();
  }
  LineReader reader(RingFile&& f) const {
    LineReader r(f.number, std::move(f.fd));
    if (f.number >= 0 && f.number <= kRingFiles) r.resume(places_[f.number]);
    return r;
  }

 private:
  std::array<LineReader::Place, kRingFiles + 1> places_;
};

}  // namespace

int print_event_log(const LogOptions& options, std::ostream& out, std::ostream& err) {
  LogPrinter printer(options, out, err);

  std::optional<StopSignals> stop;
  if (options.follow) stop.emplace();  // before the first read: no signal may slip through

  RingSnapshot snap = snapshot_ring();
  if (snap.folder_error != 0) {
    std::string message =
        std::string("cannot open ") + qorn::logging::kLogDir + ": " + std::strerror(snap.folder_error);
    if (snap.folder_error == EACCES) message += " (" + why_folder_refused(qorn::logging::kLogDir) + ")";
    return fail(err, message);
  }
  printer.snapshot_taken(snap);
  if (const UniqueFd www = qorn::open_shared_folder(qorn::logging::kWwwDir, O_PATH)) {
    for (const char* name : {"qorn1.log", "qorn2.log"}) {
      if (std::string why = why_refused(www.get(), name); !why.empty()) {
        printer.pair_refused(std::string(qorn::logging::kWwwDir) + "/" + name, why);
      }
    }
  }
  Places places;
  LineReader current;
  for (auto& f : snap.files) {
    if (f.number == snap.current) {
      current = LineReader(f.number, std::move(f.fd));
    } else {
      LineReader old(f.number, std::move(f.fd));
      old.finish(printer);
      places.remember(old);
    }
  }
  if (!options.follow) {
    // A last line without its newline may be one a writer is writing now.
    current.drain(printer);
    printer.flush();
    return kExitOk;
  }
  int current_number = snap.current;
  current.drain(printer);
  printer.flush();

  while (!stop->wait(options.interval)) {
    current.drain(printer);
    // Looking costs a few stats and no lock; the lock is taken only when
    // the ring seems to have moved, to learn where it stands for certain.
    RingState state = ring_state();
    bool moved = current_event_file(state) != current_number;
    bool appeared = !current.open() && state.readable[current_number];
    bool replaced =
        current.open() && state.exists[current_number] && state.inode[current_number] != current.inode();
    if (moved || appeared || replaced) {
      RingSnapshot next = snapshot_ring(current_number, true);
      printer.snapshot_taken(next);
      if (next.current != current_number || !current.open() || replaced) {
        current.finish(printer);
        places.remember(current);
        current = LineReader();
        for (auto& f : next.files) {
          if (f.number == next.current) {
            current = places.reader(std::move(f));
          } else {
            LineReader passed = places.reader(std::move(f));
            passed.finish(printer);
            places.remember(passed);
          }
        }
        current_number = next.current;
        current.drain(printer);
      }
    }
    printer.flush();
  }
  current.drain(printer);
  printer.flush();
  return kExitOk;
}

}  // namespace qorn::ctl

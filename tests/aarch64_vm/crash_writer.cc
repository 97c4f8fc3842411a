// The log writing of the crash replay's workload, through the library's own
// writers, each line one the replay can recognise and number:
//
//   qorn_crash_writer debug-save   debug lines until the pair switches files
//                                  (the full one is saved into the ring);
//                                  prints the slot it was saved to
//   qorn_crash_writer slot         prints the slot the next save will take
//   qorn_crash_writer events       event lines until the ring moved on once
//   qorn_crash_writer parlowire    Parlowire lines until the log was moved
//                                  aside
//
// Line texts are "<prefix><10-digit number> <filler>", the filler being
// (number modulo 97) + 700 letters x, so that a line cut short or two lines
// glued are told apart from whole ones. Each kind of line is numbered on its
// own, across runs (in /tmp/qorn-crash-seq-<kind>, outside the file system
// under test), so that a saved generation that spans two runs stays in
// sequence.

#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string seq_file(const std::string& kind) { return "/tmp/qorn-crash-seq-" + kind; }

unsigned long load_seq(const std::string& kind) {
  unsigned long seq = 0;
  if (FILE* f = std::fopen(seq_file(kind).c_str(), "r")) {
    if (std::fscanf(f, "%lu", &seq) != 1) seq = 0;
    std::fclose(f);
  }
  return seq;
}

void store_seq(const std::string& kind, unsigned long seq) {
  FILE* f = std::fopen(seq_file(kind).c_str(), "w");
  if (!f || std::fprintf(f, "%lu\n", seq) < 0 || std::fclose(f) != 0) {
    std::perror(seq_file(kind).c_str());
    std::exit(1);
  }
}

std::string filler(unsigned long seq) { return std::string(seq % 97 + 700, 'x'); }

bool exists(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0;
}

off_t size_of(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

// The slot the next save takes, as the ring's own choice makes it: the
// first of qornEvent0.log to qornEvent7.log that is missing.
int next_slot() {
  for (int n = 0; n < 8; ++n) {
    if (!exists("/var/www/elog/qornEvent" + std::to_string(n) + ".log")) return n;
  }
  return 0;
}

// More lines than one 4 MiB file holds: a writer that has not switched,
// rotated or moved by then has failed to.
constexpr unsigned long kMaxLines = 4194304 / 700 + 100;

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc == 2 ? argv[1] : "";
  if (what == "slot") {
    std::printf("%d\n", next_slot());
    return 0;
  }
  if (qorn_shm_init() != 1) {
    std::fprintf(stderr, "qorn_crash_writer: the store is not set up\n");
    return 1;
  }
  unsigned long seq = load_seq(what);
  unsigned long lines = 0;
  int rc = 1;
  if (what == "debug-save") {
    if (qorn_shm_get_debug_log_mode() == 0) qorn_shm_set_debug_log_mode(QORN_DBG_TO_LOG);
    const int slot = next_slot();
    // The first line settles an undetermined index; a switch is counted
    // from there.
    ++seq;
    ++lines;
    qorn_debug_print(QORN_DBG_TO_LOG, "crash", "d %010lu %s", seq, filler(seq).c_str());
    const int index = qorn_shm_get_debug_log_index();
    while (lines < 2 * kMaxLines) {
      ++seq;
      ++lines;
      qorn_debug_print(QORN_DBG_TO_LOG, "crash", "d %010lu %s", seq, filler(seq).c_str());
      if (qorn_shm_get_debug_log_index() != index && (index == 0 || index == 1)) {
        std::printf("%d\n", slot);
        rc = 0;
        break;
      }
    }
  } else if (what == "events") {
    // The ring's current file is the last one written; it moves on once
    // that file is full. A line that did not grow the file the one before
    // went to has gone elsewhere: then every file's size tells where. (Only
    // then: a stat of all eight per line is most of this run's time under
    // emulation.)
    auto ring_file = [](int n) { return "/var/www/elog/qornEvent" + std::to_string(n) + ".log"; };
    off_t sizes[9];
    for (int n = 1; n <= 8; ++n) sizes[n] = size_of(ring_file(n));
    int current = 0;
    int moved = 0;
    while (lines < kMaxLines && moved == 0) {
      ++seq;
      ++lines;
      qorn_event_log(1, 2, 9, "e %010lu %s", seq, filler(seq).c_str());
      if (current != 0) {
        const off_t now = size_of(ring_file(current));
        if (now > sizes[current]) {
          sizes[current] = now;
          continue;
        }
      }
      for (int n = 1; n <= 8; ++n) {
        const off_t now = size_of(ring_file(n));
        if (now > sizes[n]) {
          if (current != 0 && current != n) ++moved;
          current = n;
        }
        sizes[n] = now;
      }
    }
    rc = moved != 0 ? 0 : 1;
  } else if (what == "parlowire") {
    const std::string path = "/var/www/Parlowire.log";
    while (lines < kMaxLines) {
      const off_t before = size_of(path);
      ++seq;
      ++lines;
      qorn_debug_print(QORN_DBG_TO_PARLOWIRE, "crash", "p %010lu %s", seq, filler(seq).c_str());
      if (before > 0 && size_of(path) < before) {
        rc = 0;
        break;
      }
    }
  } else {
    std::fprintf(stderr, "usage: qorn_crash_writer debug-save|slot|events|parlowire\n");
    return 2;
  }
  store_seq(what, seq);
  if (rc != 0) std::fprintf(stderr, "qorn_crash_writer %s: no switch after %lu lines\n", what.c_str(), lines);
  return rc;
}

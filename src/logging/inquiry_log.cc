// Console print and the per-process inquiry log.
#include <qorn/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "log_file.h"

namespace {

using qorn::logging::kLogDir;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The stream is guarded by a process-local mutex only so that threads of
// one process cannot open it twice or close it under each other; other
// processes writing the same file are not coordinated.
struct InquiryLog {
  std::atomic<int> enabled{0};
  std::mutex mutex;
  FilePtr file;
};

// Never destroyed: the process's exit flushes and closes the stream, also
// while other threads may still print.
InquiryLog& inquiry_log() {
  static InquiryLog* log = new InquiryLog;
  return *log;
}

void inquiry_log_path(char (&path)[qorn::logging::kPathMax]) {
  std::snprintf(path, sizeof path, "%s/qorn_inq.log", kLogDir);
}

FilePtr open_inquiry_log() {
  char path[qorn::logging::kPathMax];
  inquiry_log_path(path);
  return FilePtr(std::fopen(path, "ae"));
}

}  // namespace

extern "C" {

int qorn_file_exists(const char* path) {
  struct stat st {};
  return path && ::stat(path, &st) == 0 ? 1 : 0;
}

int qorn_inq_print(const char* format, ...) {
  int dir_rc = qorn::logging::ensure_log_dir();
  if (!format) return dir_rc;

  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return 0;
  // A longer message is cut to what the buffer holds.
  std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1);
  std::fwrite(text, 1, len, stdout);

  if (inquiry_log().enabled.load() == 0) return 0;
  return qorn_inq_log_write(text);
}

int qorn_inq_log_write(const char* text) {
  InquiryLog& log = inquiry_log();
  std::lock_guard lock(log.mutex);
  if (!log.file) {
    log.file = open_inquiry_log();
    if (!log.file) return 0;  // the next write tries again
  }
  return std::fputs(text ? text : "", log.file.get());
}

int qorn_inq_log_enable(int mode) {
  InquiryLog& log = inquiry_log();
  std::lock_guard lock(log.mutex);
  log.enabled.store(mode);
  if (mode == 1) {
    char path[qorn::logging::kPathMax];
    inquiry_log_path(path);
    ::unlink(path);  // a missing file is fine
    // Text the old stream still buffers goes to the deleted file.
    log.file.reset();
    ::sync();
    log.file = open_inquiry_log();
    return log.file ? 1 : 0;
  }
  if (!log.file) return 0;
  return std::fclose(log.file.release()) == 0 ? 0 : -1;
}

}  // extern "C"

// Console print and the per-process inquiry log.
#include <fcntl.h>
#include <pthread.h>
#include <qorn/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/unique_fd.h"
#include "log_file.h"

namespace {

using qorn::logging::kLogDir;

constexpr char kInquiryName[] = "qorn_inq.log";

// The stream is guarded by a process-local mutex only so that threads of
// one process cannot open it twice or close it under each other; other
// processes writing the same file are not coordinated. Constant-initialised
// and never destroyed: the process's exit flushes and closes the stream,
// also while other threads may still print.
struct InquiryLog {
  std::atomic<int> enabled{0};
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::FILE* file = nullptr;
};
constinit InquiryLog inquiry_log;

// Holds the mutex with cancellation off: the stream is opened, written and
// closed under it, all cancellation points, and a thread cancelled there
// would leave the mutex locked for every later print of the process.
class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) noexcept : m_(m) { ::pthread_mutex_lock(m_); }
  ~Locked() { ::pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  qorn::logging::NoCancel no_cancel_;  // made first, given back last
  pthread_mutex_t* m_;
};

// Opened as every log file is (see log_file.h): through a link only under
// the link rule, relative to the folder as checked.
std::FILE* open_inquiry_log() {
  const qorn::UniqueFd dir = qorn::logging::open_folder(kLogDir);
  qorn::UniqueFd fd = qorn::logging::open_append(dir.get(), kInquiryName);
  if (!fd) return nullptr;
  // Blocking again for the stream's writes; the open alone needed not to.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(fd.get(), "a");
  if (file) fd.release();
  return file;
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

  if (inquiry_log.enabled.load() == 0) return 0;
  return qorn_inq_log_write(text);
}

int qorn_inq_log_write(const char* text) {
  InquiryLog& log = inquiry_log;
  const Locked lock(&log.mutex);
  if (!log.file) {
    log.file = open_inquiry_log();
    if (!log.file) return 0;  // the next write tries again
  }
  return std::fputs(text ? text : "", log.file);
}

int qorn_inq_log_enable(int mode) {
  InquiryLog& log = inquiry_log;
  const Locked lock(&log.mutex);
  log.enabled.store(mode);
  if (mode == 1) {
    if (const qorn::UniqueFd dir = qorn::logging::open_folder(kLogDir)) {
      ::unlinkat(dir.get(), kInquiryName, 0);  // a missing file is fine
    }
    // Text the old stream still buffers goes to the deleted file.
    if (log.file) std::fclose(log.file);
    log.file = nullptr;
    ::sync();
    log.file = open_inquiry_log();
    return log.file ? 1 : 0;
  }
  if (!log.file) return 0;
  std::FILE* file = log.file;
  log.file = nullptr;
  return std::fclose(file) == 0 ? 0 : -1;
}

}  // extern "C"

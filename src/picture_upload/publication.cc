#include "publication.h"

#include <signal.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Qlib_mq.h"
#include "common/le_bytes.h"
#include "picture_upload.h"
#include "shm_store.h"

namespace qorn::upload {
namespace {

// The picture service's queue carries both directions, told apart by type.
constexpr int kPictureQueueKey = 0x55022001;
constexpr int kReloadRequestType = 16;
constexpr int kReloadAnswerType = 46;

// PictureReloadRequest: 288 bytes, little-endian.
//   OFFSET  SIZE  CONTENT
//   0       4     0x0010002E (answer type 46 low, request type 16 high)
//   4       4     zero
//   8       1     reload argument
//   9       279   zero
constexpr std::size_t kReloadRequestSize = MQ_MSG_MAX;
constexpr std::size_t kReloadTagOffset = 0;
constexpr std::uint32_t kReloadTag = 0x0010002E;
constexpr std::size_t kReloadArgumentOffset = 8;
static_assert(kReloadRequestSize == 288);
// The public PictureReloadRequest type describes the same bytes.
static_assert(sizeof(PictureReloadRequest) == kReloadRequestSize && kReloadTag == QORN_PICTURE_RELOAD_MAGIC &&
              offsetof(PictureReloadRequest, magic) == kReloadTagOffset &&
              offsetof(PictureReloadRequest, argument) == kReloadArgumentOffset);

// After the bound, the timer keeps firing so that a call entered just after
// it ran out is interrupted as well.
constexpr suseconds_t kReloadRetickMicroseconds = 100'000;

volatile sig_atomic_t g_wait_expired = 0;

void on_wait_expired(int) { g_wait_expired = 1; }

// Interrupts the blocking queue calls after kReloadWaitSeconds: the queue
// layer counts an interrupted call as a failure and returns 0.
class WaitBound {
 public:
  WaitBound() noexcept {
    g_wait_expired = 0;
    struct sigaction sa {};
    sa.sa_handler = on_wait_expired;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the blocked call must return
    ::sigaction(SIGALRM, &sa, &previous_);
    const itimerval timer{{0, kReloadRetickMicroseconds}, {kReloadWaitSeconds, 0}};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ~WaitBound() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

  bool expired() const noexcept { return g_wait_expired != 0; }

 private:
  struct sigaction previous_ {};
};

bool any_record_attached() noexcept {
  return g_pQuoronLastMemory || g_pQuoronSystemStatus || g_pQuoronTmpNewSetting;
}

}  // namespace

void publication_start() noexcept {
  qorn_shm_init();
  qorn_mq_init(0);
}

bool publication_ready() noexcept {
  // Attaching again while some record is attached would map it twice.
  if (!any_record_attached()) qorn_shm_init();
  if (g_pQuoronLastMemory && g_pQuoronSystemStatus) return true;
  std::fprintf(stderr, "[%s] Share memory not attached, upload refused\n", "loadpicture");
  return false;
}

}  // namespace qorn::upload

extern "C" QORN_API int request_picture_reload(unsigned char argument) {
  using namespace qorn::upload;
  unsigned char message[kReloadRequestSize] = {};
  qorn::store_le<std::uint32_t>(message, kReloadTagOffset, kReloadTag);
  message[kReloadArgumentOffset] = argument;

  WaitBound bound;
  qorn_mq_send(kPictureQueueKey, kReloadRequestType, message, sizeof message, __FILE__, __LINE__);
  int result = 0;
  if (!bound.expired()) {
    result = qorn_mq_recv(kPictureQueueKey, kReloadAnswerType, message, sizeof message, __FILE__, __LINE__);
  }
  if (bound.expired()) {
    std::fprintf(stderr, "[%s] No answer from the picture service within %u s\n", "request_picture_reload",
                 kReloadWaitSeconds);
  }
  return result;
}

extern "C" QORN_API void publish_custom_picture(int type) {
  qorn_shm_set_picture_type(type);
  qorn_shm_set_update_request();
  if ((qorn_shm_get_picture_enable() & 0xFF) == 1) request_picture_reload(0);
  // Fixed commands: nothing from the request reaches the shell.
  const char* copy = type == QORN_PICTURE_JPEG ? "cp -f /var/www/images/CustomImage.jpg /qorn/"
                                               : "cp -f /var/www/images/CustomImage.bmp /qorn/";
  [[maybe_unused]] const int copied = std::system(copy);
}

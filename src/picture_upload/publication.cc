#include "publication.h"

#include <qorn/Qlib_mq.h>
#include <qorn/shm_store.h>
#include <signal.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/le_bytes.h"
#include "picture_store.h"
#include "picture_upload.h"

namespace qorn::upload {
namespace {

// The picture service's queue carries both directions, told apart by type.
constexpr int kPictureQueueKey = QORN_MQ_KEY_PICTURE_SERVICE;
constexpr int kReloadRequestType = 16;
constexpr int kReloadAnswerType = 46;

// The request's layout is PictureReloadRequest's (picture_upload.h): sizes
// and places come from that type, so that there is one truth.
constexpr std::size_t kReloadRequestSize = sizeof(PictureReloadRequest);
constexpr std::size_t kReloadTagOffset = offsetof(PictureReloadRequest, magic);
constexpr std::uint32_t kReloadTag = QORN_PICTURE_RELOAD_MAGIC;
constexpr std::size_t kReloadArgumentOffset = offsetof(PictureReloadRequest, argument);
// A request is one whole queue message.
static_assert(kReloadRequestSize == MQ_MSG_MAX && kReloadRequestSize == 288);

// After the bound, the timer keeps firing so that a call entered just after
// it ran out is interrupted as well.
constexpr suseconds_t kReloadRetickMicroseconds = 100'000;

volatile sig_atomic_t g_wait_expired = 0;

void on_wait_expired(int) { g_wait_expired = 1; }

// Interrupts the blocking queue calls after kReloadWaitSeconds: the queue
// layer counts an interrupted call as a failure and returns 0. The handler
// is ours for the round only; whatever the caller had is put back after it.
class WaitBound {
 public:
  WaitBound() noexcept {
    struct sigaction sa {};
    sa.sa_handler = on_wait_expired;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the blocked call must return
    installed_ = ::sigaction(SIGALRM, &sa, &caller_) == 0;
    g_wait_expired = 0;
    const itimerval timer{{0, kReloadRetickMicroseconds}, {kReloadWaitSeconds, 0}};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ~WaitBound() {
    // Timer off first, so that no tick of ours reaches the caller's handler.
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    if (installed_) ::sigaction(SIGALRM, &caller_, nullptr);
  }
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

  bool expired() const noexcept { return g_wait_expired != 0; }

 private:
  struct sigaction caller_ {};
  bool installed_ = false;
};

// The device's queue layer on the picture service's queue.
class DeviceReloadQueue final : public ReloadQueue {
 public:
  void discard_answers() override { qorn_mq_discard(kPictureQueueKey, kReloadAnswerType); }
  void send(const unsigned char* request, std::size_t size) override {
    qorn_mq_send(kPictureQueueKey, kReloadRequestType, request, static_cast<unsigned>(size), __FILE__,
                 __LINE__);
  }
  int receive(unsigned char* buffer, std::size_t size) override {
    return qorn_mq_recv(kPictureQueueKey, kReloadAnswerType, buffer, static_cast<unsigned>(size), __FILE__,
                        __LINE__);
  }
};

bool any_record_attached() noexcept {
  return g_pQuoronLastMemory || g_pQuoronSystemStatus || g_pQuoronTmpNewSetting;
}

// Attaches, each on its own, the records that start-up could not: one that
// is attached is never mapped a second time. Nothing is printed here; the
// refusal says enough while a record is still missing.
void attach_missing_records() noexcept {
  const struct {
    std::uint32_t key;
    std::uint32_t size;
    void** global;
  } records[] = {{QORN_SHM_KEY_LAST_MEMORY, QORN_LAST_MEMORY_SIZE, &g_pQuoronLastMemory},
                 {QORN_SHM_KEY_TMP_NEW_SETTING, QORN_TMP_NEW_SETTING_SIZE, &g_pQuoronTmpNewSetting},
                 {QORN_SHM_KEY_SYSTEM_STATUS, QORN_SYSTEM_STATUS_SIZE, &g_pQuoronSystemStatus}};
  for (const auto& r : records) {
    void* address = nullptr;
    if (*r.global == nullptr && qorn_shm_create(r.key, r.size, &address) == 1) *r.global = address;
  }
}

}  // namespace

int reload_round(ReloadQueue& queue, unsigned char argument) noexcept {
  unsigned char message[kReloadRequestSize] = {};
  store_le<std::uint32_t>(message, kReloadTagOffset, kReloadTag);
  message[kReloadArgumentOffset] = argument;

  int result = 0;
  bool no_answer = false;
  {
    // Armed before the drain: the whole round, drain included, stays
    // inside the bound.
    WaitBound bound;
    // An answer that came after an earlier round gave up would otherwise be
    // taken as this round's answer, and every later round would be one
    // answer ahead of its picture service.
    queue.discard_answers();
    if (!bound.expired()) queue.send(message, sizeof message);
    if (!bound.expired()) result = queue.receive(message, sizeof message);
    // The timer may fire just as the answer is taken: that round was
    // answered all the same.
    no_answer = result != 1 && bound.expired();
  }
  if (no_answer) {
    std::fprintf(stderr, "[%s] No answer from the picture service within %u s\n", "request_picture_reload",
                 kReloadWaitSeconds);
  }
  return result;
}

void publication_start() noexcept {
  qorn_shm_init();
  qorn_mq_init(0);
}

bool publication_ready() noexcept {
  // With none attached, the store's start-up is run again whole; otherwise
  // only what is missing is attached, since attaching a record again would
  // map it twice. A record that failed once at start is taken up as soon
  // as it can be, not left missing until the responder restarts.
  if (!any_record_attached()) {
    qorn_shm_init();
  } else {
    attach_missing_records();
  }
  if (g_pQuoronLastMemory && g_pQuoronSystemStatus) return true;
  std::fprintf(stderr, "[%s] Share memory not attached, upload refused\n", "loadpicture");
  return false;
}

}  // namespace qorn::upload

int request_picture_reload(unsigned char argument) noexcept {
  qorn::upload::DeviceReloadQueue queue;
  return qorn::upload::reload_round(queue, argument);
}

extern "C" void publish_custom_picture(int type) {
  using namespace qorn::upload;
  qorn_shm_set_picture_type(type);
  qorn_shm_set_update_request();
  const bool answered = (qorn_shm_get_picture_enable() & 0xFF) == 1 && request_picture_reload(0) == 1;
  // The copy that survives a restart is replaced whole or not at all, in
  // the process rather than by a shell command: a kill, a power cut or a
  // full /qorn/ leaves the previous copy as it was. Its result does not
  // change the reply. It is a picture that passed the upload's checks: the
  // one this process stored, or, once the picture service answered, the
  // one the service put in its place (see copy_to_persistent); never a file
  // someone else moved to the name.
  const bool jpeg = type == QORN_PICTURE_JPEG;
  [[maybe_unused]] const bool copied = copy_to_persistent(
      jpeg ? kJpegPath : kBmpPath, jpeg ? kPersistentJpegPath : kPersistentBmpPath, answered);
}

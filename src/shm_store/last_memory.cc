// LastMemory and TmpNewSetting accessors with behaviour of their own, and the
// process-local values guarded by the last-memory lock.
#include <pthread.h>
#include <qorn/shm_store.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "shm_fields.h"

using namespace qorn::shm;

namespace {

// Process-local, never shared; the last-memory lock still orders them with
// the record fields they accompany.
std::atomic<std::uint8_t> opt_6728_local{0};
std::atomic<std::int32_t> local_word{0};

constexpr std::uint8_t kOpt6729Min = 1;
constexpr std::uint8_t kOpt6729Max = 24;

}  // namespace

extern "C" {

QORN_API void qorn_shm_set_last_memory(const void* image) {
  auto rec = record_bytes(Record::last_memory);
  if (rec.empty()) return;
  LockGuard guard(Lock::last_memory);
  std::memcpy(rec.data(), image, rec.size());
}

QORN_API void qorn_shm_get_id_text(char* out) { get_raw(rows::id_text, out); }

QORN_API void qorn_shm_set_mac_address(const unsigned char* mac) {
  unsigned char field[rows::mac_address.width];
  format_mac_text(mac, field);
  set_raw(rows::mac_address, field);
}

QORN_API void qorn_shm_set_uvc_cam_audio_source(int value) {
  unsigned char* p = field_ptr(rows::uvc_cam_audio_source);
  if (!p) return;
  const auto v = static_cast<std::uint8_t>(value);
  // The print, made under the lock, is a cancellation point, and a
  // cancelled thread runs no destructor here: cancellation stays off while
  // the lock is held. A lock set up as a plain process-shared mutex (by
  // another build of the set-up) would otherwise stay locked for every
  // process; a robust one would be left for the next locker to recover.
  int cancel_state = PTHREAD_CANCEL_ENABLE;
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  {
    LockGuard guard(Lock::last_memory);
    // Text fixed by the device's peers.
    std::fprintf(stderr, "%s() audio_source=%d\n", "qorn_shm_set_uvc_cam_audio_source", v);
    *p = v;
  }
  ::pthread_setcancelstate(cancel_state, nullptr);
}

QORN_API void qorn_shm_set_opt_6728(int value) {
  unsigned char* p = field_ptr(rows::opt_6728);
  if (!p) return;
  const auto v = static_cast<std::uint8_t>(value);
  bool changed = false;
  {
    LockGuard guard(Lock::last_memory);
    if (*p != v) {
      *p = v;
      changed = true;
    }
  }
  if (changed) qorn_shm_set_opt_6728_local(0);
}

QORN_API int qorn_shm_get_opt_6729(void) {
  unsigned char* p = field_ptr(rows::opt_6729);
  if (!p) return 0;
  LockGuard guard(Lock::last_memory);
  if (*p < kOpt6729Min) *p = kOpt6729Min;
  if (*p > kOpt6729Max) *p = kOpt6729Max;
  return *p;
}

QORN_API int qorn_shm_get_tmp_address_byte(int i) {
  unsigned char* p = field_ptr(rows::tmp_address_byte);
  return p ? p[i] : 0;
}

QORN_API void qorn_shm_set_opt_6728_local(int value) {
  LockGuard guard(Lock::last_memory);
  opt_6728_local.store(static_cast<std::uint8_t>(value), std::memory_order_relaxed);
}

QORN_API int qorn_shm_get_opt_6728_local(void) {
  LockGuard guard(Lock::last_memory);
  return opt_6728_local.load(std::memory_order_relaxed);
}

QORN_API void qorn_shm_set_local_word(int value) {
  LockGuard guard(Lock::last_memory);
  local_word.store(static_cast<std::uint16_t>(value), std::memory_order_relaxed);
}

QORN_API void qorn_shm_get_local_word(uint16_t* out) {
  LockGuard guard(Lock::last_memory);
  *out = static_cast<std::uint16_t>(local_word.load(std::memory_order_relaxed));
}

}  // extern "C"

// Store start-up and the SystemStatus accessors that the field table does
// not generate.
#include <pthread.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/le_bytes.h"
#include "shm_fields.h"

using namespace qorn::shm;

namespace {

// Text fixed by the device's peers.
void print_create_failed() { std::fprintf(stderr, "[%s] Create share memory failed\n", "qorn_shm_init"); }

// Attaches one record; the process-local pointer is set only on success.
bool create_record(std::uint32_t key, std::uint32_t size, void*& global) {
  void* address = nullptr;
  if (qorn_shm_create(key, size, &address) != 1) {
    print_create_failed();
    return false;
  }
  global = address;
  return true;
}

class MutexAttr {
 public:
  MutexAttr() noexcept : ok_(::pthread_mutexattr_init(&attr_) == 0) {}
  ~MutexAttr() {
    if (ok_) ::pthread_mutexattr_destroy(&attr_);
  }
  MutexAttr(const MutexAttr&) = delete;
  MutexAttr& operator=(const MutexAttr&) = delete;
  bool shared(bool robust) noexcept {
    return ok_ && ::pthread_mutexattr_setpshared(&attr_, PTHREAD_PROCESS_SHARED) == 0 &&
           (!robust || ::pthread_mutexattr_setrobust(&attr_, PTHREAD_MUTEX_ROBUST) == 0);
  }
  const pthread_mutexattr_t* get() const noexcept { return &attr_; }

 private:
  pthread_mutexattr_t attr_;
  bool ok_;
};

// Process-shared, default type, and robust: a process killed while holding a
// record lock must not freeze every other process of the device. Where the
// platform has no robust mutexes, a plain process-shared one still serves.
bool init_record_lock(pthread_mutex_t* m) noexcept {
  for (bool robust : {true, false}) {
    MutexAttr attr;
    if (attr.shared(robust) && ::pthread_mutex_init(m, attr.get()) == 0) return true;
  }
  return false;
}

void set_update_state(std::uint8_t value) {
  unsigned char* p = field_ptr(rows::update_state);
  if (!p) return;
  LockGuard guard(Lock::status);
  *p = value;
}

void set_group(const FieldRow& first, const FieldRow& second, const FieldRow& word, const FieldRow& real,
               int f, int s, int w, double r) {
  auto rec = record_bytes(Record::system_status);
  if (rec.empty()) return;
  unsigned char* base = rec.data();
  LockGuard guard(Lock::status);
  qorn::store_le<std::uint16_t>(base, first.offset, static_cast<std::uint16_t>(f));
  qorn::store_le<std::uint16_t>(base, second.offset, static_cast<std::uint16_t>(s));
  qorn::store_le<std::int32_t>(base, word.offset, w);
  qorn::store_le<std::uint64_t>(base, real.offset, std::bit_cast<std::uint64_t>(r));
}

void get_real(const FieldRow& row, double* out) {
  std::uint64_t bits = 0;
  if (read_field(row, bits)) *out = std::bit_cast<double>(bits);
}

// The address is stored even when it is null (not attached), so that a
// caller never keeps whatever its pointer held before.
template <class Record>
void get_record_ptr(void* record, Record** out) {
  *out = static_cast<Record*>(record);
}

}  // namespace

extern "C" {

QORN_API int qorn_shm_init(void) {
  bool ok = create_record(QORN_SHM_KEY_LAST_MEMORY, QORN_LAST_MEMORY_SIZE, g_pQuoronLastMemory);
  ok = create_record(QORN_SHM_KEY_TMP_NEW_SETTING, QORN_TMP_NEW_SETTING_SIZE, g_pQuoronTmpNewSetting) && ok;
  if (create_record(QORN_SHM_KEY_SYSTEM_STATUS, QORN_SYSTEM_STATUS_SIZE, g_pQuoronSystemStatus)) {
    // Read without the lock: the locks may not be initialised yet.
    // Text fixed by the device's peers.
    std::fprintf(stderr, "[g_pQuoronSystemStatus] memory create... =%d\n",
                 qorn::load_le<std::int32_t>(g_pQuoronSystemStatus, rows::status_word1.offset));
  } else {
    ok = false;
  }
  dbglog_sem_id = qorn_sem_create(QORN_DBGLOG_SEM_KEY);
  evtlog_sem_id = qorn_sem_create(QORN_EVTLOG_SEM_KEY);
  return ok && dbglog_sem_id != -1 && evtlog_sem_id != -1 ? 1 : 0;
}

QORN_API int qorn_shm_init0(void) {
  qorn_shm_init();
  for (Lock lock : {Lock::last_memory, Lock::tmp_new_setting, Lock::status}) {
    pthread_mutex_t* m = lock_mutex(lock);
    if (!m || !init_record_lock(m)) {
      // Text fixed by the device's peers, whichever lock failed.
      std::fprintf(stderr, "[%s] Create last memory mutex lock failed\n", "qorn_shm_init0");
      return 0;
    }
  }
  // Start-up values, written before any other process uses the store.
  auto* base = static_cast<unsigned char*>(g_pQuoronSystemStatus);
  base[rows::status_byte1.offset] = 0;
  qorn::store_le<std::int32_t>(base, kResetWordOffset, 0);
  qorn::store_le<std::int32_t>(base, rows::status_word4.offset, 3);
  qorn::store_le<std::int32_t>(base, rows::status_word5.offset, 1);
  return 1;
}

QORN_API void qorn_shm_get_last_memory_ptr(LastMemory** out) { get_record_ptr(g_pQuoronLastMemory, out); }
QORN_API void qorn_shm_get_system_status_ptr(SystemStatus** out) {
  get_record_ptr(g_pQuoronSystemStatus, out);
}
QORN_API void qorn_shm_get_tmp_new_setting_ptr(TmpNewSetting** out) {
  get_record_ptr(g_pQuoronTmpNewSetting, out);
}

QORN_API void qorn_shm_set_update_request(void) {
  unsigned char* p = field_ptr(rows::update_state);
  if (!p) return;
  LockGuard guard(Lock::status);
  if (*p == 0) *p = 1;
}

QORN_API void qorn_shm_set_update_state2(void) { set_update_state(2); }
QORN_API void qorn_shm_set_update_state4(void) { set_update_state(4); }
QORN_API void qorn_shm_clear_update_state(void) { set_update_state(0); }

QORN_API void qorn_shm_set_group_a(int first, int second, int word, double real) {
  set_group(rows::group_a_first, rows::group_a_second, rows::group_a_word, rows::group_a_real, first, second,
            word, real);
}

QORN_API void qorn_shm_set_group_b(int first, int second, int word, double real) {
  set_group(rows::group_b_first, rows::group_b_second, rows::group_b_word, rows::group_b_real, first, second,
            word, real);
}

QORN_API void qorn_shm_get_group_a_real(double* out) { get_real(rows::group_a_real, out); }
QORN_API void qorn_shm_get_group_b_real(double* out) { get_real(rows::group_b_real, out); }

QORN_API void qorn_shm_get_system_status(void* destination) {
  auto rec = record_bytes(Record::system_status);
  if (rec.empty()) return;
  LockGuard guard(Lock::status);
  std::memcpy(destination, rec.data(), rec.size());
}

QORN_API void qorn_shm_set_stored_pointer(void* value) {
  write_field(rows::stored_pointer, reinterpret_cast<std::uintptr_t>(value));
}

QORN_API void* qorn_shm_get_stored_pointer(void) {
  std::uint64_t v = 0;
  read_field(rows::stored_pointer, v);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v));
}

}  // extern "C"

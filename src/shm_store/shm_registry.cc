// Process-local registry of the device's System V shared-memory segments.
#include <qorn/shm_store.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstring>

// Rows in the device's agreed order; only keys and sizes are shared with the
// other processes, the rest is this process's own view. The names, "Quoron"
// as spelt, are fixed by the device's peers.
ShmSegmentEntry shm_segment_table[QORN_SHM_SEGMENT_COUNT] = {
    {QORN_SHM_KEY_MESSAGE_QUEUE, -1, 0, 0, "Quoron SHM message queue", nullptr},
    {QORN_SHM_KEY_THREADS, -1, 0, 0, "Quoron SHM threads", nullptr},
    {QORN_SHM_KEY_LAST_MEMORY, -1, 0, 0, "Quoron SHM last memory", nullptr},
    {QORN_SHM_KEY_TMP_NEW_SETTING, -1, 0, 0, "Quoron SHM tmp new setting", nullptr},
    {QORN_SHM_KEY_PRESET_LIST, -1, 0, 0, "Quoron SHM preset list", nullptr},
    {QORN_SHM_KEY_SOURCE_LIST, -1, 0, 0, "Quoron SHM source list", nullptr},
    {QORN_SHM_KEY_SOURCE_INDEX_LIST, -1, 0, 0, "Quoron SHM source index list", nullptr},
    {QORN_SHM_KEY_SOURCE_MANUAL_DATA, -1, 0, 0, "Quoron SHM source manual data", nullptr},
    {QORN_SHM_KEY_SYNC_DATA, -1, 0, 0, "Quoron SHM sync data", nullptr},
    {QORN_SHM_KEY_SYNC_DATA_LIST, -1, 0, 0, "Quoron SHM sync data list", nullptr},
    {QORN_SHM_KEY_SYSTEM_STATUS, -1, 0, 0, "Quoron SHM system status", nullptr},
    {QORN_SHM_KEY_UVC_CAMERA_HANDLE, -1, 0, 0, "Quoron UVC camera handle", nullptr},
    {QORN_SHM_KEY_PICTURE_HANDLE, -1, 0, 0, "Quoron picture handle", nullptr},
};

namespace {

constexpr int kShmMode = 0666;  // every process of the device, whatever its user

ShmSegmentEntry* find_row(std::uint32_t key) noexcept {
  for (auto& row : shm_segment_table) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// Attaches the row's segment; the failure value of shmat is kept in the row.
int attach_row(ShmSegmentEntry& row, void** out) noexcept {
  row.address = ::shmat(row.shm_id, nullptr, 0);
  if (row.address == reinterpret_cast<void*>(-1)) return 0;
  row.attached = 1;
  if (out) *out = row.address;
  return 1;
}

// Read and write are allowed only inside the size this process asked for;
// the sum is taken in 64 bits so that a wrapping offset + length fails.
bool in_bounds(const ShmSegmentEntry& row, std::uint32_t offset, std::uint32_t length) noexcept {
  return row.attached == 1 && std::uint64_t{offset} + length <= row.size && row.shm_id != -1;
}

}  // namespace

extern "C" {

QORN_API int qorn_shm_create(uint32_t key, uint32_t size, void** out) {
  ShmSegmentEntry* row = find_row(key);
  if (!row) return 0;
  row->size = (size + 3u) & ~3u;  // 32-bit arithmetic on purpose: the device agrees on these sizes
  if (row->size == 0) return 0;
  const auto ipc_key = static_cast<key_t>(key);
  row->shm_id = ::shmget(ipc_key, row->size, IPC_CREAT | IPC_EXCL | kShmMode);
  if (row->shm_id == -1) {
    row->shm_id = ::shmget(ipc_key, row->size, IPC_CREAT | kShmMode);
    if (row->shm_id == -1) return 0;
  }
  return attach_row(*row, out);
}

QORN_API int qorn_shm_attach(uint32_t key, void** out) {
  ShmSegmentEntry* row = find_row(key);
  if (!row) return 0;
  if (row->attached == 1) {
    if (out) *out = row->address;
    return 1;
  }
  row->shm_id = ::shmget(static_cast<key_t>(key), row->size, IPC_CREAT | kShmMode);
  if (row->shm_id < 0) return 0;
  return attach_row(*row, out);
}

QORN_API int qorn_shm_write(uint32_t key, uint32_t offset, const void* source, uint32_t length) {
  ShmSegmentEntry* row = find_row(key);
  if (!row || !in_bounds(*row, offset, length)) return 0;
  if (length) std::memcpy(static_cast<unsigned char*>(row->address) + offset, source, length);
  return 1;
}

QORN_API int qorn_shm_read(uint32_t key, uint32_t offset, void* destination, uint32_t length) {
  ShmSegmentEntry* row = find_row(key);
  if (!row || !in_bounds(*row, offset, length)) return 0;
  if (length) std::memcpy(destination, static_cast<const unsigned char*>(row->address) + offset, length);
  return 1;
}

QORN_API int qorn_shm_detach(uint32_t key) {
  ShmSegmentEntry* row = find_row(key);
  if (!row || row->shm_id == -1) return 0;
  if (::shmdt(row->address) != 0) return 0;
  row->attached = 0;
  return 1;
}

QORN_API int qorn_shm_remove(uint32_t key) {
  ShmSegmentEntry* row = find_row(key);
  if (!row || row->shm_id == -1) return 0;
  return ::shmctl(row->shm_id, IPC_RMID, nullptr) == 0 ? 1 : 0;
}

}  // extern "C"

// Generic locked access to the store's record fields by row.
#include "shm_fields.h"

#include <pthread.h>
#include <qorn/shm_store.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/le_bytes.h"
#include "common/text_field.h"

// The g_pQuoron names are fixed by the device's peers.
void* g_pQuoronLastMemory = nullptr;
void* g_pQuoronTmpNewSetting = nullptr;
void* g_pQuoronSystemStatus = nullptr;

namespace qorn::shm {

// Widens a field to 64 bits without locking; read_field calls it with the row's lock requested.
// Signed fields are sign-extended, so a stored -1 comes back as all ones and get_int can narrow it
// to -1 again.
std::uint64_t load_value(const unsigned char* p, const FieldRow& row) noexcept {
  switch (row.kind) {
    case Kind::unsigned_int:
      return row.width == 1 ? p[0] : load_le<std::uint16_t>(p, 0);
    case Kind::signed_int:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(load_le<std::int32_t>(p, 0)));
    case Kind::index:
      return p[0];  // the low byte of the 16-bit field
    case Kind::real:
    case Kind::pointer:
      return load_le<std::uint64_t>(p, 0);
    default:
      return 0;
  }
}

namespace {

// The counterpart of load_value: excess high bits are dropped, so 300 written to a one-byte field
// is stored as 44.
void store_int(unsigned char* p, const FieldRow& row, std::uint64_t v) noexcept {
  switch (row.kind) {
    case Kind::unsigned_int:
      if (row.width == 1) {
        p[0] = static_cast<unsigned char>(v);
      } else {
        store_le<std::uint16_t>(p, 0, static_cast<std::uint16_t>(v));
      }
      break;
    case Kind::signed_int:
      store_le<std::uint32_t>(p, 0, static_cast<std::uint32_t>(v));
      break;
    case Kind::index:
      // Writes both bytes, which clears the high one: 0x1FF is stored as 0x00FF.
      store_le<std::uint16_t>(p, 0, static_cast<std::uint16_t>(v & 0xFFu));
      break;
    case Kind::real:
    case Kind::pointer:
      // The eight bytes go in as a bit pattern; an integer is not converted to floating point for
      // a real field.
      store_le<std::uint64_t>(p, 0, v);
      break;
    default:
      break;
  }
}

// Must list the same kinds as the switches in load_value and store_int, whose defaults would
// otherwise read 0 or drop the write silently.
bool integer_like(Kind k) noexcept {
  return k == Kind::unsigned_int || k == Kind::signed_int || k == Kind::index || k == Kind::real ||
         k == Kind::pointer;
}

}  // namespace

// Takes no lock: a caller that needs one must hold a LockGuard while it uses the pointer. Null as
// long as the record's base pointer is null.
unsigned char* field_ptr(const FieldRow& row) noexcept {
  auto rec = record_bytes(row.record);
  return rec.empty() ? nullptr : rec.data() + row.offset;
}

const FieldRow* find_field(std::string_view name) noexcept {
  for (const auto& row : kFieldRows) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// The base pointer is looked up on every call, and a null one gives an empty span, which callers
// test before any access.
std::span<unsigned char> record_bytes(Record r) noexcept {
  void* base = nullptr;
  switch (r) {
    case Record::system_status:
      base = g_pQuoronSystemStatus;
      break;
    case Record::last_memory:
      base = g_pQuoronLastMemory;
      break;
    case Record::tmp_new_setting:
      base = g_pQuoronTmpNewSetting;
      break;
  }
  if (!base) return {};
  return {static_cast<unsigned char*>(base), record_size(r)};
}

Lock record_lock(Record r) noexcept {
  switch (r) {
    case Record::system_status:
      return Lock::status;
    case Record::last_memory:
      return Lock::last_memory;
    case Record::tmp_new_setting:
      return Lock::tmp_new_setting;
  }
  return Lock::none;
}

// All three locks lie in the system-status record, including the two that guard other records, so
// without that record there is no slot for any of them.
unsigned char* lock_slot(Lock lock) noexcept {
  auto* status = static_cast<unsigned char*>(g_pQuoronSystemStatus);
  if (!status) return nullptr;
  std::size_t offset = 0;
  switch (lock) {
    case Lock::none:
      return nullptr;
    case Lock::last_memory:
      offset = kLastMemoryLockOffset;
      break;
    case Lock::tmp_new_setting:
      offset = kTmpNewSettingLockOffset;
      break;
    case Lock::status:
      offset = kStatusLockOffset;
      break;
  }
  return status + offset;
}

pthread_mutex_t* lock_mutex(Lock lock) noexcept {
  // The slot offsets are multiples of the mutex alignment and the segment is
  // page-aligned (static_asserts in shm_fields.h), so this pointer is aligned.
  return reinterpret_cast<pthread_mutex_t*>(lock_slot(lock));
}

// With no slot, or when take() fails, held_ stays false and the caller's access goes ahead
// unlocked. The lock is not recursive: a second guard on the same lock in one thread would wait
// for itself, so a helper that locks must not be called inside such a guard.
LockGuard::LockGuard(Lock lock) noexcept {
  unsigned char* slot = lock_slot(lock);
  held_ = slot && hold_.take(slot);
}

LockGuard::~LockGuard() {
  if (held_) hold_.release();
}

// Leaves out untouched when it returns false, so a default set by the caller survives.
bool read_field(const FieldRow& row, std::uint64_t& out) noexcept {
  if (!integer_like(row.kind)) return false;
  unsigned char* p = field_ptr(row);
  if (!p) return false;
  LockGuard guard(row.lock);
  out = load_value(p, row);
  return true;
}

bool write_field(const FieldRow& row, std::uint64_t value) noexcept {
  if (!integer_like(row.kind)) return false;
  unsigned char* p = field_ptr(row);
  if (!p) return false;
  LockGuard guard(row.lock);
  store_int(p, row, value);
  return true;
}

// Writes lowercase hex without separators, so the bytes 0x0A 0x1B begin the text as 0a1b. The
// destination needs the full width of the mac_address row, NUL padding included.
void format_mac_text(const unsigned char* mac, unsigned char* field) noexcept {
  char work[17] = {};  // 12 digits, then NULs; snprintf needs room for its terminator only
  std::snprintf(work, sizeof work, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  std::memcpy(field, work, rows::mac_address.width);
}

// The initial 0 is what callers get for a missing record or a kind that is not integer-like. Real
// and pointer fields keep only their low 32 bits.
int get_int(const FieldRow& row) noexcept {
  std::uint64_t v = 0;
  read_field(row, v);
  return static_cast<int>(static_cast<std::int64_t>(v));
}

// Sign extension matters for eight-byte fields, where -1 must fill all 64 bits and not just the
// lower half.
void set_int(const FieldRow& row, int value) noexcept {
  write_field(row, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

void get_text(const FieldRow& row, char* out) noexcept {
  unsigned char* p = field_ptr(row);
  if (!p) return;
  LockGuard guard(row.lock);
  // Bounded copy: the text, then NULs; exactly width bytes, unterminated when full.
  std::size_t n = text_field_length(p, row.width);
  std::memcpy(out, p, n);
  std::memset(out + n, 0, row.width - n);
}

void set_text(const FieldRow& row, const char* text) noexcept {
  unsigned char* p = field_ptr(row);
  if (!p) return;
  LockGuard guard(row.lock);
  copy_text_field(p, row.width, text);
}

// Copies exactly the row's width, so out must have that much room; it stays unchanged when the
// record is absent.
void get_raw(const FieldRow& row, void* out) noexcept {
  unsigned char* p = field_ptr(row);
  if (!p) return;
  LockGuard guard(row.lock);
  std::memcpy(out, p, row.width);
}

void set_raw(const FieldRow& row, const void* in) noexcept {
  unsigned char* p = field_ptr(row);
  if (!p) return;
  LockGuard guard(row.lock);
  std::memcpy(p, in, row.width);
}

// One copy under the lock keeps the four values from the same moment; decoding and the writes to
// the caller's pointers happen after release.
void get_timing(const FieldRow& row, std::uint16_t* width, std::uint16_t* height, std::uint16_t* scan,
                std::uint16_t* rate) noexcept {
  unsigned char* p = field_ptr(row);
  if (!p) return;
  unsigned char copy[8];
  {
    LockGuard guard(row.lock);
    std::memcpy(copy, p, sizeof copy);
  }
  *width = load_le<std::uint16_t>(copy, 0);
  *height = load_le<std::uint16_t>(copy, 2);
  *scan = load_le<std::uint16_t>(copy, 4);
  *rate = load_le<std::uint16_t>(copy, 6);
}

// Packs the values before locking and stores them in one copy, so a reader using the same lock
// cannot see a new width with an old height. Each value keeps its low 16 bits: 70000 is stored as
// 4464.
void set_timing(const FieldRow& row, int width, int height, int scan, int rate) noexcept {
  unsigned char* p = field_ptr(row);
  if (!p) return;
  unsigned char value[8];
  store_le<std::uint16_t>(value, 0, static_cast<std::uint16_t>(width));
  store_le<std::uint16_t>(value, 2, static_cast<std::uint16_t>(height));
  store_le<std::uint16_t>(value, 4, static_cast<std::uint16_t>(scan));
  store_le<std::uint16_t>(value, 6, static_cast<std::uint16_t>(rate));
  LockGuard guard(row.lock);
  std::memcpy(p, value, sizeof value);
}

}  // namespace qorn::shm

// Layout of the store's three shared records, and generic locked access by
// field row. Internal to the library and its tools (qornctl); never installed.
//
// All multi-byte values are little-endian and reached only through memcpy
// (common/le_bytes.h): several fields sit at odd offsets.
//
// Each record's fields are one X-macro table below; the table yields the
// FieldRow constants, the compile-time checks, the list that tools walk, and
// (in shm_accessors.cc) the C accessors of the plain fields. The text forms
// (shm_text.h) are a separate target for the tools.
//
// A row names its field in the public record type (shm_store.h), whose
// QORN_SHM_AT pins are the one statement of each offset: the row's offset
// and width are offsetof and sizeof of that field, and the build checks that
// the field's C type has the row's kind and signedness.
// Row columns: X(name, field, kind, lock, api)
//   name   the accessor's name without the qorn_shm_get_/qorn_shm_set_ prefix
//   field  the member of the record type (a.b.c for one inside a block)
//   kind   see Kind
//   lock   the one lock guarding the field (none: plain single access)
//   api    which C accessors the row generates:
//          GS get+set, G get, S set (integer kinds: int in, int out);
//          TEXT_GS, TEXT_G, TEXT_S; IP_GS, IP_S; TIMING_GS, TIMING_G;
//          HAND: the accessors are written by hand (or there are none).
#pragma once

#include <pthread.h>
#include <qorn/shm_store.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "record_lock.h"

namespace qorn::shm {

enum class Record : std::uint8_t { system_status, last_memory, tmp_new_setting };
enum class Lock : std::uint8_t { none, last_memory, tmp_new_setting, status };

enum class Kind : std::uint8_t {
  unsigned_int,  // 1 or 2 bytes, zero-extended
  signed_int,    // 4 bytes, two's complement
  index,         // 2 bytes holding an 8-bit index: reads the low byte, writes the index with high byte 0
  real,          // 8-byte IEEE 754 double
  pointer,       // 8-byte address-sized value
  text,          // NUL-padded text, unterminated when it fills the field
  bytes,         // raw bytes
  mac,           // MAC address as 12 lowercase hex digits and four NULs
  ipv4,          // four bytes, first octet first
  timing,        // OutputTiming: width, height, scan flag, rate x 100 (four u16)
};

// The longest a field name may be; names are held in the rows, so that
// the tables carry no pointers and need no relocation when a process loads
// the library (a pointer table is a page written, and owned, per process).
inline constexpr std::size_t kMaxFieldName = 23;

struct FieldRow {
  char name[kMaxFieldName + 1];
  std::uint32_t offset;
  std::uint32_t width;
  Record record;
  Kind kind;
  Lock lock;
};

// ---- Record sizes and lock slots ------------------------------------------

inline constexpr std::size_t kSystemStatusSize = QORN_SYSTEM_STATUS_SIZE;
inline constexpr std::size_t kLastMemorySize = QORN_LAST_MEMORY_SIZE;
inline constexpr std::size_t kTmpNewSettingSize = QORN_TMP_NEW_SETTING_SIZE;

// The three record locks live in SystemStatus, one 48-byte slot each (the
// target's mutex size; a smaller mutex sits at the start of its slot).
inline constexpr std::size_t kLockSlotSize = QORN_LOCK_SLOT_SIZE;
inline constexpr std::size_t kLastMemoryLockOffset = offsetof(SystemStatus, last_memory_lock);
inline constexpr std::size_t kTmpNewSettingLockOffset = offsetof(SystemStatus, tmp_new_setting_lock);
inline constexpr std::size_t kStatusLockOffset = offsetof(SystemStatus, status_lock);
static_assert(sizeof(pthread_mutex_t) <= kLockSlotSize, "the platform mutex must fit its lock slot");
static_assert(kLastMemoryLockOffset % alignof(pthread_mutex_t) == 0 &&
              kTmpNewSettingLockOffset % alignof(pthread_mutex_t) == 0 &&
              kStatusLockOffset % alignof(pthread_mutex_t) == 0);
static_assert(kTmpNewSettingLockOffset == kLastMemoryLockOffset + kLockSlotSize &&
              kStatusLockOffset == kTmpNewSettingLockOffset + kLockSlotSize);

// SystemStatus: written only by start-up, no accessor.
inline constexpr std::size_t kResetWordOffset = offsetof(SystemStatus, reset_word);

// Both settings records carry the same SettingsBody layout.
inline constexpr std::size_t kBodyInLastMemory = offsetof(LastMemory, body);
inline constexpr std::size_t kBodyInTmpNewSetting = offsetof(TmpNewSetting, body);
inline constexpr std::size_t kBodySize = QORN_SETTINGS_BODY_SIZE;
static_assert(kBodyInLastMemory + kBodySize <= kLastMemorySize && kBodySize <= kTmpNewSettingSize);

// Sub-blocks of SettingsBody (body offsets).
inline constexpr std::size_t kStreamBlockOffset = offsetof(SettingsBody, stream_block);
inline constexpr std::size_t kStreamBlockSize = QORN_STREAM_BLOCK_SIZE;
inline constexpr std::size_t kAddressBlockOffset = offsetof(SettingsBody, address_block);
inline constexpr std::size_t kAddressBlockSize = QORN_ADDRESS_BLOCK_SIZE;
inline constexpr std::size_t kAccountBlockOffset = offsetof(SettingsBody, account_block);
inline constexpr std::size_t kAccountBlockSize = QORN_ACCOUNT_BLOCK_SIZE;

// ---- Field tables ----------------------------------------------------------

// SystemStatus. The lock slots are above; bytes not listed are used by no
// operation except the whole-record copy.
#define QORN_SYSTEM_STATUS_FIELDS(X)                                     \
  X(update_state, update_state, unsigned_int, status, G)                 \
  X(status_byte1, status_byte1, unsigned_int, status, GS)                \
  X(status_byte2, status_byte2, unsigned_int, status, GS)                \
  X(status_byte3, status_byte3, unsigned_int, status, GS)                \
  X(group_a_first, group_a_first, unsigned_int, status, G)               \
  X(group_a_second, group_a_second, unsigned_int, status, G)             \
  X(group_a_byte, group_a_byte, unsigned_int, status, GS)                \
  X(group_a_real, group_a_real, real, status, HAND)                      \
  X(group_a_word, group_a_word, signed_int, status, G)                   \
  X(stored_pointer, stored_pointer, pointer, last_memory, HAND)          \
  X(group_a_extra, group_a_extra, signed_int, status, GS)                \
  X(group_b_first, group_b_first, unsigned_int, status, G)               \
  X(group_b_second, group_b_second, unsigned_int, status, G)             \
  X(group_b_byte, group_b_byte, unsigned_int, status, GS)                \
  X(group_b_real, group_b_real, real, status, HAND)                      \
  X(group_b_word, group_b_word, signed_int, status, G)                   \
  X(group_b_extra, group_b_extra, signed_int, status, GS)                \
  X(status_word1, status_word1, signed_int, status, GS)                  \
  X(status_word2, status_word2, signed_int, status, GS)                  \
  X(debug_log_mode, debug_log_mode, signed_int, none, GS)                \
  X(debug_log_index, debug_log_index, signed_int, none, GS)              \
  X(status_byte4, status_byte4, unsigned_int, none, GS)                  \
  X(status_byte5, status_byte5, unsigned_int, none, GS)                  \
  X(defaults_selector, defaults_selector, unsigned_int, last_memory, GS) \
  X(status_word3, status_word3, signed_int, none, GS)                    \
  X(status_word4, status_word4, signed_int, none, GS)                    \
  X(status_word5, status_word5, signed_int, none, GS)                    \
  X(status_halfword, status_halfword, unsigned_int, status, GS)

// LastMemory: a header, the SettingsBody, a tail.
#define QORN_LAST_MEMORY_FIELDS(X)                                                              \
  X(model_name, model_name, text, last_memory, TEXT_GS)                                         \
  X(device_name, device_name, text, last_memory, TEXT_G)                                        \
  X(id_text, id_text, text, last_memory, TEXT_S)                                                \
  X(mac_address, mac_text, mac, last_memory, HAND)                                              \
  X(interface_name, interface_name, text, last_memory, TEXT_GS)                                 \
  X(net_mode, net_mode, unsigned_int, last_memory, GS)                                          \
  X(ip_address, ip_address, ipv4, last_memory, IP_GS)                                           \
  X(subnet_mask, subnet_mask, ipv4, last_memory, IP_S)                                          \
  X(gateway, gateway, ipv4, last_memory, IP_S)                                                  \
  X(dns_server, dns_server, ipv4, last_memory, IP_S)                                            \
  X(opt_354, body.stream_block.opt_354, unsigned_int, last_memory, GS)                          \
  X(opt_1296, body.stream_block.opt_1296, unsigned_int, status, GS)                             \
  X(opt_1297, body.stream_block.opt_1297, unsigned_int, status, GS)                             \
  X(opt_1298, body.stream_block.opt_1298, unsigned_int, status, GS)                             \
  X(opt_1299, body.stream_block.opt_1299, unsigned_int, status, GS)                             \
  X(opt_1314, body.stream_block.opt_1314, unsigned_int, none, GS)                               \
  X(output_timing, body.stream_block.output_timing, index, last_memory, GS)                     \
  X(output_aux, body.stream_block.output_aux, index, last_memory, GS)                           \
  X(timing_values, body.stream_block.timing_values, timing, last_memory, TIMING_GS)             \
  X(custom_timing_1, body.stream_block.custom_timing_1, timing, last_memory, TIMING_GS)         \
  X(custom_timing_0, body.stream_block.custom_timing_0, timing, last_memory, TIMING_GS)         \
  X(opt_1352, body.stream_block.opt_1352, unsigned_int, last_memory, GS)                        \
  X(stream_profile, body.stream_block.stream_profile, unsigned_int, last_memory, GS)            \
  X(opt_1514, body.stream_block.opt_1514, unsigned_int, last_memory, G)                         \
  X(uvc_cam_audio_source, body.stream_block.uvc_cam_audio_source, unsigned_int, last_memory, G) \
  X(user_name, body.account_block.user_name, text, last_memory, TEXT_S)                         \
  X(password, body.account_block.password, text, last_memory, TEXT_S)                           \
  X(opt_1913, body.opt_1913, unsigned_int, last_memory, GS)                                     \
  X(opt_6724, opt_6724, unsigned_int, last_memory, GS)                                          \
  X(opt_6725, opt_6725, unsigned_int, last_memory, GS)                                          \
  X(opt_6726, opt_6726, unsigned_int, none, GS)                                                 \
  X(opt_6727, opt_6727, unsigned_int, last_memory, GS)                                          \
  X(opt_6728, opt_6728, unsigned_int, last_memory, G)                                           \
  X(opt_6729, opt_6729, unsigned_int, last_memory, S)                                           \
  X(picture_enable, picture_enable, unsigned_int, last_memory, GS)                              \
  X(picture_type, picture_type, unsigned_int, last_memory, GS)                                  \
  X(opt_6732, opt_6732, unsigned_int, last_memory, GS)                                          \
  X(opt_6735, opt_6735, unsigned_int, last_memory, GS)                                          \
  X(opt_6736, opt_6736, unsigned_int, last_memory, GS)                                          \
  X(opt_6737, opt_6737, unsigned_int, last_memory, GS)                                          \
  X(opt_6738, opt_6738, unsigned_int, last_memory, GS)

// TmpNewSetting: the SettingsBody, a tail.
#define QORN_TMP_NEW_SETTING_FIELDS(X)                                                     \
  X(tmp_output_timing, body.stream_block.output_timing, index, tmp_new_setting, G)         \
  X(tmp_output_aux, body.stream_block.output_aux, index, tmp_new_setting, G)               \
  X(tmp_timing_values, body.stream_block.timing_values, timing, tmp_new_setting, TIMING_G) \
  X(tmp_address_byte, body.address_block.address_bytes, bytes, none, HAND)

// Whether a field's C type is what a row of the kind reads and writes:
// width and signedness (an unsigned kind on a signed field, or the reverse,
// would give other values than the accessors' callers expect).
template <typename T, typename Element>
constexpr bool is_array_of() noexcept {
  return std::is_array_v<T> && std::is_same_v<std::remove_all_extents_t<T>, Element>;
}

template <Kind K, typename Field>
constexpr bool type_fits() noexcept {
  using T = std::remove_cvref_t<Field>;
  switch (K) {
    case Kind::unsigned_int:
      return std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>;
    case Kind::signed_int:
      return std::is_same_v<T, std::int32_t>;
    case Kind::index:
      return std::is_same_v<T, std::uint16_t>;
    case Kind::real:
      return std::is_same_v<T, double>;
    case Kind::pointer:
      return std::is_same_v<T, void*>;
    case Kind::text:
    case Kind::mac:
      return is_array_of<T, char>();
    case Kind::bytes:
    case Kind::ipv4:
      return is_array_of<T, std::uint8_t>();
    case Kind::timing:
      return std::is_same_v<T, OutputTiming>;
  }
  return false;
}

namespace rows {
// `field` names a member (a.b.c), which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QORN_SHM_ROW(record_, type, name, field, kind, lock)                                             \
  inline constexpr FieldRow name{#name,                                                                  \
                                 static_cast<std::uint32_t>(offsetof(type, field)),                      \
                                 static_cast<std::uint32_t>(sizeof(static_cast<type*>(nullptr)->field)), \
                                 Record::record_,                                                        \
                                 Kind::kind,                                                             \
                                 Lock::lock};                                                            \
  static_assert(type_fits<Kind::kind, decltype(static_cast<type*>(nullptr)->field)>(),                   \
                "row " #name ": the C type of " #type "." #field " is not of kind " #kind);
// NOLINTEND(bugprone-macro-parentheses)
#define QORN_SHM_ROW_SS(name, field, kind, lock, api) \
  QORN_SHM_ROW(system_status, SystemStatus, name, field, kind, lock)
#define QORN_SHM_ROW_LM(name, field, kind, lock, api) \
  QORN_SHM_ROW(last_memory, LastMemory, name, field, kind, lock)
#define QORN_SHM_ROW_TMP(name, field, kind, lock, api) \
  QORN_SHM_ROW(tmp_new_setting, TmpNewSetting, name, field, kind, lock)
QORN_SYSTEM_STATUS_FIELDS(QORN_SHM_ROW_SS)
QORN_LAST_MEMORY_FIELDS(QORN_SHM_ROW_LM)
QORN_TMP_NEW_SETTING_FIELDS(QORN_SHM_ROW_TMP)
#undef QORN_SHM_ROW_TMP
#undef QORN_SHM_ROW_LM
#undef QORN_SHM_ROW_SS
#undef QORN_SHM_ROW
}  // namespace rows

#define QORN_SHM_ROW_REF(name, field, kind, lock, api) rows::name,
inline constexpr FieldRow kFieldRows[] = {QORN_SYSTEM_STATUS_FIELDS(QORN_SHM_ROW_REF) QORN_LAST_MEMORY_FIELDS(
    QORN_SHM_ROW_REF) QORN_TMP_NEW_SETTING_FIELDS(QORN_SHM_ROW_REF)};
#undef QORN_SHM_ROW_REF

constexpr std::size_t record_size(Record r) noexcept {
  switch (r) {
    case Record::system_status:
      return kSystemStatusSize;
    case Record::last_memory:
      return kLastMemorySize;
    case Record::tmp_new_setting:
      return kTmpNewSettingSize;
  }
  return 0;
}

constexpr bool kind_width_matches(const FieldRow& f) noexcept {
  switch (f.kind) {
    case Kind::unsigned_int:
      return f.width == 1 || f.width == 2;
    case Kind::signed_int:
      return f.width == 4;
    case Kind::index:
      return f.width == 2;
    case Kind::real:
    case Kind::pointer:
    case Kind::timing:
      return f.width == 8;
    case Kind::ipv4:
      return f.width == 4;
    case Kind::mac:
      return f.width == 16;
    case Kind::text:
    case Kind::bytes:
      return f.width > 0;
  }
  return false;
}

// Every row lies inside its record, has a width its kind can use, and does
// not overlap a lock slot or another row of its record.
constexpr bool rows_are_sound() noexcept {
  for (const auto& f : kFieldRows) {
    if (f.offset + f.width > record_size(f.record) || !kind_width_matches(f)) return false;
    if (f.record == Record::system_status && f.offset < kStatusLockOffset + kLockSlotSize &&
        f.offset + f.width > kLastMemoryLockOffset)
      return false;
    for (const auto& g : kFieldRows) {
      if (&f != &g && f.record == g.record && f.offset < g.offset + g.width && g.offset < f.offset + f.width)
        return false;
    }
  }
  return true;
}
static_assert(rows_are_sound(), "a field row leaves its record, overlaps another, or has a bad width");
static_assert(rows::stored_pointer.width >= sizeof(void*));
static_assert(sizeof(double) == 8);

// ---- Access -----------------------------------------------------------------

// All rows of the three records, in table order.
inline std::span<const FieldRow> field_rows() noexcept { return kFieldRows; }
// The row of that name, or null.
const FieldRow* find_field(std::string_view name) noexcept;

// The record as attached in this process (empty span when not attached).
std::span<unsigned char> record_bytes(Record r) noexcept;
// Where the row's field lies in this process, or null when its record is not
// attached. Callers take the row's lock themselves.
unsigned char* field_ptr(const FieldRow& row) noexcept;
// The lock guarding a whole-record access.
Lock record_lock(Record r) noexcept;

// Holds one store lock for its scope (record_lock.h: nothing read from the
// slot is trusted). A lock whose holder died is made consistent and taken;
// when the lock cannot be had at all (status record not attached, lock not
// recoverable) the access goes ahead unlocked, as every accessor of the
// store does.
class LockGuard {
 public:
  explicit LockGuard(Lock lock) noexcept;
  ~LockGuard();
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  bool held() const noexcept { return held_; }

 private:
  RecordHold hold_;
  bool held_ = false;
};

// The slot of a lock in this process's mapping, or null when the status
// record is not attached or the lock is none.
unsigned char* lock_slot(Lock lock) noexcept;
// The same slot as the C library's mutex, for its initialisation.
pthread_mutex_t* lock_mutex(Lock lock) noexcept;

// Integer-like kinds (unsigned_int, signed_int, index, pointer; real as its
// bit pattern), under the row's lock. Signed values are sign-extended, so a
// cast to int64_t gives the value. Writes keep the low bits that fit.
// False when the record is not attached or the kind is not integer-like.
bool read_field(const FieldRow& row, std::uint64_t& out) noexcept;
bool write_field(const FieldRow& row, std::uint64_t value) noexcept;

// The integer-like value of the row's field at p (no lock; see read_field).
std::uint64_t load_value(const unsigned char* p, const FieldRow& row) noexcept;

// ---- Helpers for the C accessors -------------------------------------------

int get_int(const FieldRow& row) noexcept;
void set_int(const FieldRow& row, int value) noexcept;
void get_text(const FieldRow& row, char* out) noexcept;
void set_text(const FieldRow& row, const char* text) noexcept;
void get_raw(const FieldRow& row, void* out) noexcept;
void set_raw(const FieldRow& row, const void* in) noexcept;
void get_timing(const FieldRow& row, std::uint16_t* width, std::uint16_t* height, std::uint16_t* scan,
                std::uint16_t* rate) noexcept;
void set_timing(const FieldRow& row, int width, int height, int scan, int rate) noexcept;
// Six bytes as 12 lowercase hex digits followed by four NULs (16 bytes).
void format_mac_text(const unsigned char* mac, unsigned char* field) noexcept;

// ---- Constant tables ----------------------------------------------------------

using OutputTiming = ::OutputTiming;  // the public record type
struct StreamProfile {
  std::uint16_t width, height, fps;
};

inline constexpr std::size_t kOutputTimingCount = 23;  // 0 and 1 are the custom timings
inline constexpr OutputTiming kOutputTimingTable[kOutputTimingCount] = {
    {0, 0, 0, 0},          {0, 0, 0, 0},  // custom_timing_0, custom_timing_1 of LastMemory
    {3840, 2160, 0, 6000}, {3840, 2160, 0, 5994}, {3840, 2160, 0, 5000}, {3840, 2160, 0, 3000},
    {3840, 2160, 0, 2997}, {3840, 2160, 0, 2500}, {1920, 1080, 0, 6000}, {1920, 1080, 0, 5994},
    {1920, 1080, 0, 5000}, {1920, 1080, 0, 3000}, {1920, 1080, 0, 2997}, {1920, 1080, 0, 2500},
    {1920, 1080, 1, 5994}, {1920, 1080, 1, 5000}, {1280, 720, 0, 6000},  {1280, 720, 0, 5994},
    {1280, 720, 0, 5000},  {1280, 720, 0, 3000},  {1280, 720, 0, 2997},  {1280, 720, 0, 2500},
    {640, 480, 0, 6000},
};

inline constexpr std::size_t kStreamProfileCount = 10;
inline constexpr StreamProfile kStreamProfileTable[kStreamProfileCount] = {
    {1920, 1080, 30}, {1920, 1080, 25}, {1280, 720, 60}, {1280, 720, 50}, {1280, 720, 30},
    {1280, 720, 25},  {640, 360, 60},   {640, 360, 50},  {640, 360, 30},  {640, 360, 25},
};

}  // namespace qorn::shm

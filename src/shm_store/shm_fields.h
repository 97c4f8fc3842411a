// Layout of the store's three shared records, and generic locked access by
// field row. Internal to the library and its tools (qornctl); never installed.
//
// All multi-byte values are little-endian and reached only through memcpy
// (common/le_bytes.h): several fields sit at odd offsets.
//
// Each record's fields are one X-macro table below; the table yields the
// FieldRow constants, the compile-time bounds checks, the list that tools
// walk, and (in shm_accessors.cc) the C accessors of the plain fields.
// Row columns: X(name, offset, width, kind, lock, api)
//   name   the accessor's name without the qorn_shm_get_/qorn_shm_set_ prefix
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
#include <string>
#include <string_view>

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

struct FieldRow {
  const char* name;
  Record record;
  std::uint32_t offset;
  std::uint32_t width;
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
inline constexpr std::size_t kLastMemoryLockOffset = 96;
inline constexpr std::size_t kTmpNewSettingLockOffset = 144;
inline constexpr std::size_t kStatusLockOffset = 192;
static_assert(sizeof(pthread_mutex_t) <= kLockSlotSize, "the platform mutex must fit its lock slot");
static_assert(kLastMemoryLockOffset % alignof(pthread_mutex_t) == 0 &&
              kTmpNewSettingLockOffset % alignof(pthread_mutex_t) == 0 &&
              kStatusLockOffset % alignof(pthread_mutex_t) == 0);
static_assert(kTmpNewSettingLockOffset == kLastMemoryLockOffset + kLockSlotSize &&
              kStatusLockOffset == kTmpNewSettingLockOffset + kLockSlotSize);

// SystemStatus: written only by start-up, no accessor.
inline constexpr std::size_t kResetWordOffset = 280;

// Both settings records carry the same SettingsBody layout.
inline constexpr std::size_t kBodyInLastMemory = 140;
inline constexpr std::size_t kBodyInTmpNewSetting = 0;
inline constexpr std::size_t kBodySize = QORN_SETTINGS_BODY_SIZE;
static_assert(kBodyInLastMemory + kBodySize <= kLastMemorySize && kBodySize <= kTmpNewSettingSize);

// Sub-blocks of SettingsBody (body offsets).
inline constexpr std::size_t kStreamBlockOffset = 0;
inline constexpr std::size_t kStreamBlockSize = QORN_STREAM_BLOCK_SIZE;
inline constexpr std::size_t kAddressBlockOffset = 1537;
inline constexpr std::size_t kAddressBlockSize = QORN_ADDRESS_BLOCK_SIZE;
inline constexpr std::size_t kAccountBlockOffset = 1709;
inline constexpr std::size_t kAccountBlockSize = QORN_ACCOUNT_BLOCK_SIZE;

// ---- Field tables ----------------------------------------------------------

// SystemStatus (320 bytes). Lock slots at 96, 144, 192 (above); bytes not
// listed are used by no operation except the whole-record copy.
#define QORN_SYSTEM_STATUS_FIELDS(X)                          \
  X(update_state, 0, 1, unsigned_int, status, G)              \
  X(status_byte1, 1, 1, unsigned_int, status, GS)             \
  X(status_byte2, 2, 1, unsigned_int, status, GS)             \
  X(status_byte3, 3, 1, unsigned_int, status, GS)             \
  X(group_a_first, 4, 2, unsigned_int, status, G)             \
  X(group_a_second, 6, 2, unsigned_int, status, G)            \
  X(group_a_byte, 8, 1, unsigned_int, status, GS)             \
  X(group_a_real, 16, 8, real, status, HAND)                  \
  X(group_a_word, 24, 4, signed_int, status, G)               \
  X(stored_pointer, 32, 8, pointer, last_memory, HAND)        \
  X(group_a_extra, 40, 4, signed_int, status, GS)             \
  X(group_b_first, 48, 2, unsigned_int, status, G)            \
  X(group_b_second, 50, 2, unsigned_int, status, G)           \
  X(group_b_byte, 52, 1, unsigned_int, status, GS)            \
  X(group_b_real, 56, 8, real, status, HAND)                  \
  X(group_b_word, 64, 4, signed_int, status, G)               \
  X(group_b_extra, 68, 4, signed_int, status, GS)             \
  X(status_word1, 72, 4, signed_int, status, GS)              \
  X(status_word2, 76, 4, signed_int, status, GS)              \
  X(debug_log_mode, 84, 4, signed_int, none, GS)              \
  X(debug_log_index, 88, 4, signed_int, none, GS)             \
  X(status_byte4, 240, 1, unsigned_int, none, GS)             \
  X(status_byte5, 241, 1, unsigned_int, none, GS)             \
  X(defaults_selector, 288, 1, unsigned_int, last_memory, GS) \
  X(status_word3, 296, 4, signed_int, none, GS)               \
  X(status_word4, 304, 4, signed_int, none, GS)               \
  X(status_word5, 308, 4, signed_int, none, GS)               \
  X(status_halfword, 312, 2, unsigned_int, status, GS)

// LastMemory (6742 bytes): header 0-139, SettingsBody 140-6139, tail 6140-6741.
#define QORN_LAST_MEMORY_FIELDS(X)                               \
  X(model_name, 0, 32, text, last_memory, TEXT_GS)               \
  X(device_name, 32, 32, text, last_memory, TEXT_G)              \
  X(id_text, 64, 16, text, last_memory, TEXT_S)                  \
  X(mac_address, 92, 16, mac, last_memory, HAND)                 \
  X(interface_name, 108, 15, text, last_memory, TEXT_GS)         \
  X(net_mode, 123, 1, unsigned_int, last_memory, GS)             \
  X(ip_address, 124, 4, ipv4, last_memory, IP_GS)                \
  X(subnet_mask, 128, 4, ipv4, last_memory, IP_S)                \
  X(gateway, 132, 4, ipv4, last_memory, IP_S)                    \
  X(dns_server, 136, 4, ipv4, last_memory, IP_S)                 \
  X(opt_354, 354, 1, unsigned_int, last_memory, GS)              \
  X(opt_1296, 1296, 1, unsigned_int, status, GS)                 \
  X(opt_1297, 1297, 1, unsigned_int, status, GS)                 \
  X(opt_1298, 1298, 1, unsigned_int, status, GS)                 \
  X(opt_1299, 1299, 1, unsigned_int, status, GS)                 \
  X(opt_1314, 1314, 1, unsigned_int, none, GS)                   \
  X(output_timing, 1315, 2, index, last_memory, GS)              \
  X(output_aux, 1317, 2, index, last_memory, GS)                 \
  X(timing_values, 1319, 8, timing, last_memory, TIMING_GS)      \
  X(custom_timing_1, 1331, 8, timing, last_memory, TIMING_GS)    \
  X(custom_timing_0, 1343, 8, timing, last_memory, TIMING_GS)    \
  X(opt_1352, 1352, 1, unsigned_int, last_memory, GS)            \
  X(stream_profile, 1513, 1, unsigned_int, last_memory, GS)      \
  X(opt_1514, 1514, 1, unsigned_int, last_memory, G)             \
  X(uvc_cam_audio_source, 1516, 1, unsigned_int, last_memory, G) \
  X(user_name, 1849, 32, text, last_memory, TEXT_S)              \
  X(password, 1881, 32, text, last_memory, TEXT_S)               \
  X(opt_1913, 1913, 1, unsigned_int, last_memory, GS)            \
  X(opt_6724, 6724, 1, unsigned_int, last_memory, GS)            \
  X(opt_6725, 6725, 1, unsigned_int, last_memory, GS)            \
  X(opt_6726, 6726, 1, unsigned_int, none, GS)                   \
  X(opt_6727, 6727, 1, unsigned_int, last_memory, GS)            \
  X(opt_6728, 6728, 1, unsigned_int, last_memory, G)             \
  X(opt_6729, 6729, 1, unsigned_int, last_memory, S)             \
  X(picture_enable, 6730, 1, unsigned_int, last_memory, GS)      \
  X(picture_type, 6731, 1, unsigned_int, last_memory, GS)        \
  X(opt_6732, 6732, 1, unsigned_int, last_memory, GS)            \
  X(opt_6735, 6735, 1, unsigned_int, last_memory, GS)            \
  X(opt_6736, 6736, 1, unsigned_int, last_memory, GS)            \
  X(opt_6737, 6737, 1, unsigned_int, last_memory, GS)            \
  X(opt_6738, 6738, 2, unsigned_int, last_memory, GS)

// TmpNewSetting (6019 bytes): SettingsBody 0-5999, tail 6000-6018.
#define QORN_TMP_NEW_SETTING_FIELDS(X)                             \
  X(tmp_output_timing, 1175, 2, index, tmp_new_setting, G)         \
  X(tmp_output_aux, 1177, 2, index, tmp_new_setting, G)            \
  X(tmp_timing_values, 1179, 8, timing, tmp_new_setting, TIMING_G) \
  X(tmp_address_byte, 1689, 8, bytes, none, HAND)

namespace rows {
#define QORN_SHM_ROW(record_, name, offset, width, kind, lock) \
  inline constexpr FieldRow name{#name, Record::record_, offset, width, Kind::kind, Lock::lock};
#define QORN_SHM_ROW_SS(name, offset, width, kind, lock, api) \
  QORN_SHM_ROW(system_status, name, offset, width, kind, lock)
#define QORN_SHM_ROW_LM(name, offset, width, kind, lock, api) \
  QORN_SHM_ROW(last_memory, name, offset, width, kind, lock)
#define QORN_SHM_ROW_TMP(name, offset, width, kind, lock, api) \
  QORN_SHM_ROW(tmp_new_setting, name, offset, width, kind, lock)
QORN_SYSTEM_STATUS_FIELDS(QORN_SHM_ROW_SS)
QORN_LAST_MEMORY_FIELDS(QORN_SHM_ROW_LM)
QORN_TMP_NEW_SETTING_FIELDS(QORN_SHM_ROW_TMP)
#undef QORN_SHM_ROW_TMP
#undef QORN_SHM_ROW_LM
#undef QORN_SHM_ROW_SS
#undef QORN_SHM_ROW
}  // namespace rows

#define QORN_SHM_ROW_REF(name, offset, width, kind, lock, api) rows::name,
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

// ---- The public record types agree with the tables ---------------------------
//
// shm_store.h declares the records as C types for the device's other
// programs; the rows above are what our code reads. Every row names the
// place of its field in those types, so the two cannot drift apart: a row
// without a place does not compile, and a place at another offset or of
// another size fails below.
namespace places {
struct Place {
  std::size_t offset, size;
};
// `path` names a member (a.b.c), which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QORN_PLACE(type, path) \
  Place { offsetof(type, path), sizeof(static_cast<type*>(nullptr)->path) }
// NOLINTEND(bugprone-macro-parentheses)
#define QORN_SS_PLACE(name, ...) inline constexpr Place name = QORN_PLACE(SystemStatus, name);
QORN_SYSTEM_STATUS_FIELDS(QORN_SS_PLACE)
#undef QORN_SS_PLACE
#define QORN_LM(name, path) inline constexpr Place name = QORN_PLACE(LastMemory, path);
#define QORN_LM_STREAM(name) QORN_LM(name, body.stream_block.name)
QORN_LM(model_name, model_name)
QORN_LM(device_name, device_name)
QORN_LM(id_text, id_text)
QORN_LM(mac_address, mac_text)
QORN_LM(interface_name, interface_name)
QORN_LM(net_mode, net_mode)
QORN_LM(ip_address, ip_address)
QORN_LM(subnet_mask, subnet_mask)
QORN_LM(gateway, gateway)
QORN_LM(dns_server, dns_server)
QORN_LM_STREAM(opt_354)
QORN_LM_STREAM(opt_1296)
QORN_LM_STREAM(opt_1297)
QORN_LM_STREAM(opt_1298)
QORN_LM_STREAM(opt_1299)
QORN_LM_STREAM(opt_1314)
QORN_LM_STREAM(output_timing)
QORN_LM_STREAM(output_aux)
QORN_LM_STREAM(timing_values)
QORN_LM_STREAM(custom_timing_1)
QORN_LM_STREAM(custom_timing_0)
QORN_LM_STREAM(opt_1352)
QORN_LM_STREAM(stream_profile)
QORN_LM_STREAM(opt_1514)
QORN_LM_STREAM(uvc_cam_audio_source)
QORN_LM(user_name, body.account_block.user_name)
QORN_LM(password, body.account_block.password)
QORN_LM(opt_1913, body.opt_1913)
QORN_LM(opt_6724, opt_6724)
QORN_LM(opt_6725, opt_6725)
QORN_LM(opt_6726, opt_6726)
QORN_LM(opt_6727, opt_6727)
QORN_LM(opt_6728, opt_6728)
QORN_LM(opt_6729, opt_6729)
QORN_LM(picture_enable, picture_enable)
QORN_LM(picture_type, picture_type)
QORN_LM(opt_6732, opt_6732)
QORN_LM(opt_6735, opt_6735)
QORN_LM(opt_6736, opt_6736)
QORN_LM(opt_6737, opt_6737)
QORN_LM(opt_6738, opt_6738)
#undef QORN_LM_STREAM
#undef QORN_LM
#define QORN_TMP(name, path) inline constexpr Place name = QORN_PLACE(TmpNewSetting, path);
QORN_TMP(tmp_output_timing, body.stream_block.output_timing)
QORN_TMP(tmp_output_aux, body.stream_block.output_aux)
QORN_TMP(tmp_timing_values, body.stream_block.timing_values)
QORN_TMP(tmp_address_byte, body.address_block.address_bytes)
#undef QORN_TMP
#undef QORN_PLACE
}  // namespace places

#define QORN_ROW_AT_PLACE(name, ...)                                                               \
  static_assert(rows::name.offset == places::name.offset && rows::name.width == places::name.size, \
                "row " #name " and its field in shm_store.h differ");
QORN_SYSTEM_STATUS_FIELDS(QORN_ROW_AT_PLACE)
QORN_LAST_MEMORY_FIELDS(QORN_ROW_AT_PLACE)
QORN_TMP_NEW_SETTING_FIELDS(QORN_ROW_AT_PLACE)
#undef QORN_ROW_AT_PLACE
static_assert(kLastMemoryLockOffset == offsetof(SystemStatus, last_memory_lock) &&
              kTmpNewSettingLockOffset == offsetof(SystemStatus, tmp_new_setting_lock) &&
              kStatusLockOffset == offsetof(SystemStatus, status_lock) &&
              kResetWordOffset == offsetof(SystemStatus, reset_word));
static_assert(kBodyInLastMemory == offsetof(LastMemory, body) &&
              kBodyInTmpNewSetting == offsetof(TmpNewSetting, body));
static_assert(kStreamBlockOffset == offsetof(SettingsBody, stream_block) &&
              kAddressBlockOffset == offsetof(SettingsBody, address_block) &&
              kAccountBlockOffset == offsetof(SettingsBody, account_block));

// ---- Access -----------------------------------------------------------------

// All rows of the three records, in table order.
inline std::span<const FieldRow> field_rows() noexcept { return kFieldRows; }
// The row of that name, or null.
const FieldRow* find_field(std::string_view name) noexcept;

const char* record_name(Record r) noexcept;  // "system_status", "last_memory", "tmp_new_setting"
const char* lock_name(Lock l) noexcept;      // "none", "last_memory_lock", ...
const char* kind_name(Kind k) noexcept;

// The record as attached in this process (empty span when not attached).
std::span<unsigned char> record_bytes(Record r) noexcept;
// Where the row's field lies in this process, or null when its record is not
// attached. Callers take the row's lock themselves.
unsigned char* field_ptr(const FieldRow& row) noexcept;
// The lock guarding a whole-record access.
Lock record_lock(Record r) noexcept;

// Holds one store lock for its scope. A lock whose holder died is made
// consistent and taken; when the lock cannot be had at all (status record
// not attached, lock never initialised) the access goes ahead unlocked, as
// every accessor of the store does.
class LockGuard {
 public:
  explicit LockGuard(Lock lock) noexcept;
  ~LockGuard();
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  bool held() const noexcept { return held_; }

 private:
  pthread_mutex_t* mutex_ = nullptr;
  bool held_ = false;
};

// The platform mutex of a lock slot, or null when the status record is not
// attached or the lock is none.
pthread_mutex_t* lock_mutex(Lock lock) noexcept;

// Integer-like kinds (unsigned_int, signed_int, index, pointer; real as its
// bit pattern), under the row's lock. Signed values are sign-extended, so a
// cast to int64_t gives the value. Writes keep the low bits that fit.
// False when the record is not attached or the kind is not integer-like.
bool read_field(const FieldRow& row, std::uint64_t& out) noexcept;
bool write_field(const FieldRow& row, std::uint64_t value) noexcept;

// Text forms of every kind, under the row's lock:
//   integers decimal; real the shortest exact decimal; pointer "0x..." hex;
//   text as stored up to its first NUL; bytes and mac as lowercase hex; ipv4
//   dotted; timing "width,height,scan,rate".
// write_field_text parses the same forms (mac: 12 hex digits, colons
// allowed) and returns false on a malformed value, a number that does not
// fit the field, a text longer than the field, or an absent record.
bool read_field_text(const FieldRow& row, std::string& out);
bool write_field_text(const FieldRow& row, std::string_view text);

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

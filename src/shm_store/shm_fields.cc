// Generic locked access to the store's record fields by row.
#include "shm_fields.h"

#include <pthread.h>
#include <qorn/shm_store.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/le_bytes.h"
#include "common/text_field.h"

// The g_pQuoron names are fixed by the device's peers.
void* g_pQuoronLastMemory = nullptr;
void* g_pQuoronTmpNewSetting = nullptr;
void* g_pQuoronSystemStatus = nullptr;

namespace qorn::shm {

namespace {

std::uint64_t load_int(const unsigned char* p, const FieldRow& row) noexcept {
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
      store_le<std::uint16_t>(p, 0, static_cast<std::uint16_t>(v & 0xFFu));
      break;
    case Kind::real:
    case Kind::pointer:
      store_le<std::uint64_t>(p, 0, v);
      break;
    default:
      break;
  }
}

bool integer_like(Kind k) noexcept {
  return k == Kind::unsigned_int || k == Kind::signed_int || k == Kind::index || k == Kind::real ||
         k == Kind::pointer;
}

void append_hex(std::string& out, const unsigned char* p, std::size_t n) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out += kHexDigits[p[i] >> 4];
    out += kHexDigits[p[i] & 0xF];
  }
}

bool parse_hex_bytes(std::string_view text, unsigned char* out, std::size_t n, bool allow_colons) {
  std::size_t got = 0;
  int high = -1;
  for (char c : text) {
    if (allow_colons && c == ':' && high < 0) continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      if (got == n) return false;
      out[got++] = static_cast<unsigned char>(high << 4 | v);
      high = -1;
    }
  }
  return got == n && high < 0;
}

template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool parse_list(std::string_view text, char sep, long* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t cut = i + 1 < n ? text.find(sep) : text.size();
    if (cut == std::string_view::npos) return false;
    if (!parse_number(text.substr(0, cut), values[i])) return false;
    text.remove_prefix(i + 1 < n ? cut + 1 : cut);
  }
  return text.empty();
}

}  // namespace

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

const char* record_name(Record r) noexcept {
  switch (r) {
    case Record::system_status:
      return "system_status";
    case Record::last_memory:
      return "last_memory";
    case Record::tmp_new_setting:
      return "tmp_new_setting";
  }
  return "?";
}

const char* lock_name(Lock l) noexcept {
  switch (l) {
    case Lock::none:
      return "none";
    case Lock::last_memory:
      return "last_memory_lock";
    case Lock::tmp_new_setting:
      return "tmp_new_setting_lock";
    case Lock::status:
      return "status_lock";
  }
  return "?";
}

const char* kind_name(Kind k) noexcept {
  switch (k) {
    case Kind::unsigned_int:
      return "unsigned";
    case Kind::signed_int:
      return "signed";
    case Kind::index:
      return "index";
    case Kind::real:
      return "real";
    case Kind::pointer:
      return "pointer";
    case Kind::text:
      return "text";
    case Kind::bytes:
      return "bytes";
    case Kind::mac:
      return "mac";
    case Kind::ipv4:
      return "ipv4";
    case Kind::timing:
      return "timing";
  }
  return "?";
}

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

pthread_mutex_t* lock_mutex(Lock lock) noexcept {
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
  // The slot offsets are multiples of the mutex alignment and the segment is
  // page-aligned (static_asserts in shm_fields.h), so this pointer is aligned.
  return reinterpret_cast<pthread_mutex_t*>(status + offset);
}

LockGuard::LockGuard(Lock lock) noexcept : mutex_(lock_mutex(lock)) {
  if (!mutex_) return;
  int rc = ::pthread_mutex_lock(mutex_);
  if (rc == EOWNERDEAD) {
    // The holder died mid-access; its one field may be half-written, which is
    // no worse than any unlocked write. Keep the device running.
    ::pthread_mutex_consistent(mutex_);
    rc = 0;
  }
  held_ = rc == 0;
}

LockGuard::~LockGuard() {
  if (held_) ::pthread_mutex_unlock(mutex_);
}

bool read_field(const FieldRow& row, std::uint64_t& out) noexcept {
  if (!integer_like(row.kind)) return false;
  unsigned char* p = field_ptr(row);
  if (!p) return false;
  LockGuard guard(row.lock);
  out = load_int(p, row);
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

bool read_field_text(const FieldRow& row, std::string& out) {
  unsigned char* p = field_ptr(row);
  if (!p) return false;
  unsigned char copy[64];
  static_assert(sizeof copy >= rows::model_name.width);
  {
    LockGuard guard(row.lock);
    std::memcpy(copy, p, row.width);
  }
  out.clear();
  char buf[32];
  switch (row.kind) {
    case Kind::unsigned_int:
    case Kind::index:
      out = std::to_string(load_int(copy, row));
      break;
    case Kind::signed_int:
      out = std::to_string(static_cast<std::int64_t>(load_int(copy, row)));
      break;
    case Kind::real: {
      // Shortest text that reads back as the same double.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::bit_cast<double>(load_int(copy, row)));
      out.assign(buf, ec == std::errc{} ? end : buf);
      break;
    }
    case Kind::pointer:
      std::snprintf(buf, sizeof buf, "0x%" PRIx64, load_int(copy, row));
      out = buf;
      break;
    case Kind::text:
    case Kind::mac:
      out.assign(reinterpret_cast<const char*>(copy), text_field_length(copy, row.width));
      break;
    case Kind::bytes:
      append_hex(out, copy, row.width);
      break;
    case Kind::ipv4:
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", copy[0], copy[1], copy[2], copy[3]);
      out = buf;
      break;
    case Kind::timing:
      std::snprintf(buf, sizeof buf, "%u,%u,%u,%u", load_le<std::uint16_t>(copy, 0),
                    load_le<std::uint16_t>(copy, 2), load_le<std::uint16_t>(copy, 4),
                    load_le<std::uint16_t>(copy, 6));
      out = buf;
      break;
  }
  return true;
}

bool write_field_text(const FieldRow& row, std::string_view text) {
  unsigned char* p = field_ptr(row);
  if (!p) return false;
  unsigned char value[64] = {};
  std::uint64_t number = 0;
  switch (row.kind) {
    case Kind::unsigned_int:
    case Kind::index: {
      // A value that does not fit is refused rather than cut.
      const std::uint64_t max = row.kind == Kind::index ? 0xFFu : (std::uint64_t{1} << (8 * row.width)) - 1;
      std::uint64_t v;
      if (!parse_number(text, v) || v > max) return false;
      number = v;
      break;
    }
    case Kind::signed_int: {
      std::int32_t v;
      if (!parse_number(text, v)) return false;
      number = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      break;
    }
    case Kind::real: {
      std::string s(text);
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (s.empty() || *end != '\0') return false;
      number = std::bit_cast<std::uint64_t>(d);
      break;
    }
    case Kind::pointer:
      if (!parse_number(text, number, 16)) return false;
      break;
    case Kind::text:
      if (text.size() > row.width) return false;
      std::memcpy(value, text.data(), text.size());
      break;
    case Kind::bytes:
      if (!parse_hex_bytes(text, value, row.width, false)) return false;
      break;
    case Kind::mac: {
      unsigned char mac[6];
      if (!parse_hex_bytes(text, mac, sizeof mac, true)) return false;
      format_mac_text(mac, value);
      break;
    }
    case Kind::ipv4: {
      long v[4];
      if (!parse_list(text, '.', v, 4)) return false;
      for (int i = 0; i < 4; ++i) {
        if (v[i] < 0 || v[i] > 255) return false;
        value[i] = static_cast<unsigned char>(v[i]);
      }
      break;
    }
    case Kind::timing: {
      long v[4];
      if (!parse_list(text, ',', v, 4)) return false;
      for (int i = 0; i < 4; ++i) {
        if (v[i] < 0 || v[i] > 0xFFFF) return false;
        store_le<std::uint16_t>(value, 2 * static_cast<std::size_t>(i), static_cast<std::uint16_t>(v[i]));
      }
      break;
    }
  }
  LockGuard guard(row.lock);
  if (integer_like(row.kind)) {
    store_int(p, row, number);
  } else {
    std::memcpy(p, value, row.width);
  }
  return true;
}

void format_mac_text(const unsigned char* mac, unsigned char* field) noexcept {
  char work[17] = {};  // 12 digits, then NULs; snprintf needs room for its terminator only
  std::snprintf(work, sizeof work, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  std::memcpy(field, work, rows::mac_address.width);
}

int get_int(const FieldRow& row) noexcept {
  std::uint64_t v = 0;
  read_field(row, v);
  return static_cast<int>(static_cast<std::int64_t>(v));
}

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

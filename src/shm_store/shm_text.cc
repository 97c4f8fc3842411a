// Text forms of the store's record fields (see shm_text.h).
#include "shm_text.h"

#include <bit>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/le_bytes.h"
#include "common/text_field.h"

namespace qorn::shm {

namespace {

// One row per enumerator, in the enumeration's order (checked below), so
// that a name is found by index.
struct RecordText {
  // Only the ordering checks use this member; name_of finds a row by its position and does not
  // compare it.
  Record record;
  const char* name;
};
constexpr RecordText kRecordTexts[] = {
    {Record::system_status, "system_status"},
    {Record::last_memory, "last_memory"},
    {Record::tmp_new_setting, "tmp_new_setting"},
};

struct LockText {
  Lock lock;
  const char* name;
};
constexpr LockText kLockTexts[] = {
    {Lock::none, "none"},
    {Lock::last_memory, "last_memory_lock"},
    {Lock::tmp_new_setting, "tmp_new_setting_lock"},
    {Lock::status, "status_lock"},
};

// form: what a value of the kind looks like, for messages; a printf format
// given two numbers (integers: the range; text: the width; bytes: the
// number of digits), which a form without conversions ignores.
struct KindText {
  Kind kind;
  const char* name;
  // Passed straight to snprintf by value_form, so a new form may use at most two conversions, both
  // PRId64, and must fit its 96-byte buffer.
  const char* form;
};
constexpr KindText kKindTexts[] = {
    {Kind::unsigned_int, "unsigned", "an integer from %" PRId64 " to %" PRId64},
    {Kind::signed_int, "signed", "an integer from %" PRId64 " to %" PRId64},
    {Kind::index, "index", "an integer from %" PRId64 " to %" PRId64},
    {Kind::real, "real", "a decimal number"},
    {Kind::pointer, "pointer", "a hexadecimal address"},
    {Kind::text, "text", "a text of at most %" PRId64 " bytes"},
    {Kind::bytes, "bytes", "%" PRId64 " hexadecimal digits"},
    {Kind::mac, "mac", "a MAC address of 12 hexadecimal digits (colons allowed)"},
    {Kind::ipv4, "ipv4", "a dotted IPv4 address"},
    {Kind::timing, "timing", "width,height,scan,rate (each 0 to 65535)"},
};

// Holds when row i carries the enumerator whose value is i. It runs at compile time, so a row
// inserted in the wrong place stops the build instead of shifting the names after it.
template <typename Row, std::size_t N, typename Member>
constexpr bool in_enum_order(const Row (&table)[N], Member member) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(table[i].*member) != i) return false;
  }
  return true;
}
static_assert(in_enum_order(kRecordTexts, &RecordText::record));
static_assert(in_enum_order(kLockTexts, &LockText::lock));
// The order check alone would accept a table whose last rows are missing, so the count is pinned
// too. A new Kind needs a row here and a new count.
static_assert(in_enum_order(kKindTexts, &KindText::kind) && std::size(kKindTexts) == 10);

// A value outside the table yields "?" and never null, so the result can be printed directly. A
// negative enumerator value would turn into a huge index and take the same way out.
template <typename Row, std::size_t N, typename E>
const char* name_of(const Row (&table)[N], E value) noexcept {
  auto i = static_cast<std::size_t>(value);
  return i < N ? table[i].name : "?";
}

bool is_integer(Kind k) noexcept {
  return k == Kind::unsigned_int || k == Kind::signed_int || k == Kind::index;
}

// Appends two digits per byte, high half first: 0x3F becomes "3f". Earlier content of out stays,
// so the caller clears it.
void append_hex(std::string& out, const unsigned char* p, std::size_t n) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out += kHexDigits[p[i] >> 4];
    out += kHexDigits[p[i] & 0xF];
  }
}

// Succeeds only for exactly n whole bytes. out is filled as digits pair up, so after a failure it
// may hold part of the value.
bool parse_hex_bytes(std::string_view text, unsigned char* out, std::size_t n, bool allow_colons) {
  std::size_t got = 0;
  int high = -1;
  for (char c : text) {
    // Colons are skipped only between whole bytes: "a1:b2" passes, while "a:1b2" fails because a
    // high digit is still pending.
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
      // Tested before the store, so a text with too many digits cannot write past out.
      if (got == n) return false;
      // For "a1" this is 10 << 4 | 1 = 161.
      out[got++] = static_cast<unsigned char>(high << 4 | v);
      high = -1;
    }
  }
  // A pending high digit means an odd number of digits.
  return got == n && high < 0;
}

// The whole text must be consumed: from_chars skips no leading spaces and takes no plus sign, and
// the end test refuses trailing characters. Empty text fails as well. A bare "0x" keeps its
// prefix, stops at the x and is refused.
template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Splits text into exactly n numbers. Signs are accepted here, so callers check the range of each
// value.
bool parse_list(std::string_view text, char sep, long* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The last item takes all the remaining text, so in "1.2.3.4.5" it is "4.5", which
    // parse_number refuses.
    std::size_t cut = i + 1 < n ? text.find(sep) : text.size();
    if (cut == std::string_view::npos) return false;
    if (!parse_number(text.substr(0, cut), values[i])) return false;
    text.remove_prefix(i + 1 < n ? cut + 1 : cut);
  }
  return text.empty();
}

}  // namespace

const char* record_name(Record r) noexcept { return name_of(kRecordTexts, r); }
const char* lock_name(Lock l) noexcept { return name_of(kLockTexts, l); }
const char* kind_name(Kind k) noexcept { return name_of(kKindTexts, k); }

IntRange int_range(const FieldRow& row) noexcept {
  switch (row.kind) {
    case Kind::signed_int:
      return {INT32_MIN, INT32_MAX};
    case Kind::index:
      return {0, 255};
    default:
      // Non-integer kinds land here too, which is why value_form asks only after is_integer.
      return {0, row.width == 1 ? 255 : 65535};
  }
}

std::string value_form(const FieldRow& row) {
  const auto i = static_cast<std::size_t>(row.kind);
  if (i >= std::size(kKindTexts)) return "a value";
  std::int64_t a = 0, b = 0;
  if (is_integer(row.kind)) {
    IntRange r = int_range(row);
    a = r.min;
    b = r.max;
  } else if (row.kind == Kind::text) {
    a = row.width;
  } else if (row.kind == Kind::bytes) {
    a = 2 * std::int64_t{row.width};
  }
  char buf[96];
  // The form is one of the table's constant texts; a form without
  // conversions ignores the numbers.
  std::snprintf(buf, sizeof buf, kKindTexts[i].form, a, b);
  return buf;
}

bool read_field_text(const FieldRow& row, std::string& out) {
  unsigned char* p = field_ptr(row);
  if (!p) return false;
  unsigned char copy[64];
  // The copy below takes row.width bytes, so no row may be wider than this buffer. Widening
  // model_name past 64 stops the build.
  static_assert(sizeof copy >= rows::model_name.width);
  {
    // The lock covers only the copy; formatting works on the private bytes after it is released.
    LockGuard guard(row.lock);
    std::memcpy(copy, p, row.width);
  }
  out.clear();
  char buf[32];
  switch (row.kind) {
    case Kind::unsigned_int:
    case Kind::index:
      out = std::to_string(load_value(copy, row));
      break;
    case Kind::signed_int:
      // The cast selects the signed to_string: with all 64 bits set it gives "-1", not
      // "18446744073709551615".
      out = std::to_string(static_cast<std::int64_t>(load_value(copy, row)));
      break;
    case Kind::real: {
      // Shortest text that reads back as the same double.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::bit_cast<double>(load_value(copy, row)));
      out.assign(buf, ec == std::errc{} ? end : buf);
      break;
    }
    case Kind::pointer:
      std::snprintf(buf, sizeof buf, "0x%" PRIx64, load_value(copy, row));
      out = buf;
      break;
    case Kind::text:
    case Kind::mac:
      // A mac field holds its text form, not six raw bytes, so it is read like text.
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

// The text is parsed completely into value or number before the record is touched, so a refused
// text leaves the field as it was.
bool write_field_text(const FieldRow& row, std::string_view text) {
  unsigned char* p = field_ptr(row);
  if (!p) return false;
  // The zeros matter for short texts: the final copy writes the full width, so the rest of a
  // longer earlier text is overwritten with NULs.
  unsigned char value[64] = {};
  std::uint64_t number = 0;
  switch (row.kind) {
    case Kind::unsigned_int:
    case Kind::index: {
      // A value that does not fit is refused rather than cut.
      const std::uint64_t max = row.kind == Kind::index ? 0xFFu : (std::uint64_t{1} << (8 * row.width)) - 1;
      std::uint64_t v;
      // With width 2 the limit is (1 << 16) - 1 = 65535, so "65536" is refused.
      if (!parse_number(text, v) || v > max) return false;
      number = v;
      break;
    }
    case Kind::signed_int: {
      // Parsing into 32 bits makes from_chars itself refuse "2147483648".
      std::int32_t v;
      if (!parse_number(text, v)) return false;
      // Widened as signed first, so -1 keeps its sign in all 64 bits.
      number = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      break;
    }
    case Kind::real: {
      // strtod needs a NUL-ended string, which a string_view does not promise.
      std::string s(text);
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // For empty text strtod stops at the terminator, which looks like success, hence the
      // separate test.
      if (s.empty() || *end != '\0') return false;
      number = std::bit_cast<std::uint64_t>(d);
      break;
    }
    case Kind::pointer:
      if (!parse_number(text, number, 16)) return false;
      break;
    case Kind::text:
      // A text of exactly row.width bytes is accepted and stored without a NUL.
      if (text.size() > row.width) return false;
      std::memcpy(value, text.data(), text.size());
      break;
    case Kind::bytes:
      if (!parse_hex_bytes(text, value, row.width, false)) return false;
      break;
    case Kind::mac: {
      unsigned char mac[6];
      // Parsed to bytes first, so the stored text depends only on the address, not on the colons
      // or letter case typed.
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
  // These kinds carry their result in number, and value is still all zeros, so they must leave
  // before the copy below.
  if (is_integer(row.kind) || row.kind == Kind::real || row.kind == Kind::pointer)
    return write_field(row, number);
  LockGuard guard(row.lock);
  std::memcpy(p, value, row.width);
  return true;
}

}  // namespace qorn::shm

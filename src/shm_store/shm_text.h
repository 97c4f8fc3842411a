// Text forms of the store's record fields, for the inspection tool and the
// tests: reading and writing a field as text, and the names of the rows'
// records, locks and kinds. Not part of the library the device's programs
// link (no device process reads its settings as text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shm_fields.h"

namespace qorn::shm {

const char* record_name(Record r) noexcept;  // "system_status", "last_memory", "tmp_new_setting"
const char* lock_name(Lock l) noexcept;      // "none", "last_memory_lock", ...
const char* kind_name(Kind k) noexcept;      // "unsigned", "signed", "index", ...

// Text forms of every kind, under the row's lock:
//   integers decimal; real the shortest exact decimal; pointer "0x..." hex;
//   text as stored up to its first NUL; bytes and mac as lowercase hex; ipv4
//   dotted; timing "width,height,scan,rate".
// write_field_text parses the same forms (mac: 12 hex digits, colons
// allowed) and returns false on a malformed value, a number that does not
// fit the field, a text longer than the field, or an absent record.
bool read_field_text(const FieldRow& row, std::string& out);
bool write_field_text(const FieldRow& row, std::string_view text);

// The values an integer-like row holds (unsigned_int, signed_int, index).
struct IntRange {
  std::int64_t min, max;
};
IntRange int_range(const FieldRow& row) noexcept;

// What a field accepts, for messages: "an integer from 0 to 255", ...
std::string value_form(const FieldRow& row);

}  // namespace qorn::shm

// Fixed-size text fields of the shared records.
//
// A text field holds at most its size in bytes. A shorter text is followed
// by NUL bytes up to the end of the field; a text that fills the field has
// no terminator. Readers must therefore never treat a field as a C string
// without a bound.
#pragma once

#include <cstddef>
#include <cstring>

namespace qorn {

// Copies src into the field of field_size bytes at dst, NUL-filling the
// rest; a null src clears the field.
inline void copy_text_field(void* dst, std::size_t field_size, const char* src) noexcept {
  auto* out = static_cast<char*>(dst);
  std::size_t n = src ? ::strnlen(src, field_size) : 0;
  if (n) std::memcpy(out, src, n);
  if (n < field_size) std::memset(out + n, 0, field_size - n);
}

// Length of the text in a field: up to the first NUL, or the whole field.
inline std::size_t text_field_length(const void* field, std::size_t field_size) noexcept {
  const void* nul = std::memchr(field, 0, field_size);
  return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - static_cast<const char*>(field))
             : field_size;
}

}  // namespace qorn

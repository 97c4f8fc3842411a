// libFuzzer target: the store's bounded text copy, and the MAC address text
// both as formatted from six bytes and as parsed from outside text.
//   byte 0: the field size (0 to 255); the rest: the source text, the first
//   six bytes of it also as a MAC address.
// Run it under qorn_sandbox: the parse round trip attaches the real records.
#include <qorn/shm_store.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/text_field.h"
#include "shm_text.h"

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void check_text_field(std::size_t field_size, const std::uint8_t* text, std::size_t text_size) {
  // The source is exactly as long as given: without a NUL in it, a copy that
  // reads past the field's bound is caught by the address sanitizer.
  std::unique_ptr<char[]> src(new char[text_size ? text_size : 1]);
  if (text_size) std::memcpy(src.get(), text, text_size);
  if (text_size < field_size && !std::memchr(src.get(), 0, text_size)) return;  // not a valid C string
  std::unique_ptr<unsigned char[]> field(new unsigned char[field_size ? field_size : 1]);
  std::memset(field.get(), 0xA5, field_size);
  qorn::copy_text_field(field.get(), field_size, text_size ? src.get() : nullptr);

  const std::size_t expect = text_size ? ::strnlen(src.get(), field_size) : 0;
  if (qorn::text_field_length(field.get(), field_size) != expect) std::abort();
  if (std::memcmp(field.get(), src.get(), expect) != 0) std::abort();
  for (std::size_t i = expect; i < field_size; ++i) {
    if (field[i] != 0) std::abort();
  }
}

void check_mac(const std::uint8_t* mac) {
  std::unique_ptr<unsigned char[]> field(new unsigned char[16]);
  qorn::shm::format_mac_text(mac, field.get());
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 6; ++i) {
    if (field[2 * i] != digits[mac[i] >> 4] || field[2 * i + 1] != digits[mac[i] & 15]) std::abort();
  }
  for (int i = 12; i < 16; ++i) {
    if (field[i] != 0) std::abort();
  }
}

// Outside text into the MAC field: either refused, or stored as twelve
// lowercase hex digits that read back the same.
void check_mac_text(std::string_view text) {
  static const bool attached = qorn_shm_init() == 1;
  if (!attached) return;
  const auto& row = qorn::shm::rows::mac_address;
  if (!qorn::shm::write_field_text(row, text)) return;
  std::string out;
  if (!qorn::shm::read_field_text(row, out)) std::abort();
  if (out.size() != 12) std::abort();
  for (char c : out) {
    if (!is_lower_hex(c)) std::abort();
  }
  std::string digits;
  for (char c : text) {
    if (c != ':') digits.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  }
  if (digits != out) std::abort();
}

}  // namespace

// libFuzzer's entry point; declared here, as libFuzzer ships no header for it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  check_text_field(data[0], data + 1, size - 1);
  if (size >= 7) check_mac(data + 1);
  check_mac_text(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}

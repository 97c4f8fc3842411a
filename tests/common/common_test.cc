#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "common/le_bytes.h"
#include "common/text_field.h"

namespace {

// One known pattern at every width and at an odd offset: the raw bytes are
// little-endian, the neighbours stay untouched, and the load gives it back.
TEST(LeBytes, StoresLittleEndianAtOddOffsetsAndLoadsBack) {
  std::array<unsigned char, 16> buf{};
  buf.fill(0xAA);
  qorn::store_le<std::uint16_t>(buf.data(), 1, 0x0102);
  qorn::store_le<std::uint32_t>(buf.data(), 3, 0x03040506u);
  qorn::store_le<std::int32_t>(buf.data(), 7, -2);
  const std::array<unsigned char, 16> want{0xAA, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0xFE,
                                           0xFF, 0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(buf, want);
  EXPECT_EQ((qorn::load_le<std::uint16_t>(buf.data(), 1)), 0x0102);
  EXPECT_EQ((qorn::load_le<std::uint32_t>(buf.data(), 3)), 0x03040506u);
  EXPECT_EQ((qorn::load_le<std::int32_t>(buf.data(), 7)), -2);
  EXPECT_EQ((qorn::load_le<std::int16_t>(buf.data(), 9)), -1);
}

TEST(TextField, CopiesWithBoundAndNulFill) {
  struct Case {
    const char* src;
    std::array<char, 4> want;
  };
  const Case cases[] = {
      {"AB", {'A', 'B', 0, 0}},
      {"ABCD", {'A', 'B', 'C', 'D'}},    // fills the field: no terminator
      {"ABCDEF", {'A', 'B', 'C', 'D'}},  // cut at the field's size
      {"", {0, 0, 0, 0}},
      {nullptr, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::array<char, 6> buf;
    buf.fill('#');
    qorn::copy_text_field(buf.data(), 4, c.src);
    SCOPED_TRACE(c.src ? c.src : "(null)");
    EXPECT_EQ(0, std::memcmp(buf.data(), c.want.data(), 4));
    EXPECT_EQ(buf[4], '#');  // nothing past the field
    EXPECT_EQ(qorn::text_field_length(buf.data(), 4), c.src ? std::min<std::size_t>(4, std::strlen(c.src)) : 0u);
  }
}

}  // namespace

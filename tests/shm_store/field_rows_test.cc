// Generic access by field row, as the command-line tool uses it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shm_text.h"
#include "store_test_util.h"

namespace {

using qorn::shm::find_field;
using qorn::test::bytes_at;
using qorn::test::changed_offsets;
using qorn::test::fill;
using qorn::test::Rec;
using qorn::test::snapshot;
using qorn::test::start_store;
using Bytes = std::vector<unsigned char>;

// Translates a row's record into the test helpers' own enum, so that fill, snapshot and bytes_at
// act on the record the row belongs to.
Rec rec_of(const qorn::shm::FieldRow& row) {
  switch (row.record) {
    case qorn::shm::Record::system_status:
      return Rec::status;
    case qorn::shm::Record::last_memory:
      return Rec::last_memory;
    case qorn::shm::Record::tmp_new_setting:
      return Rec::tmp;
  }
  return Rec::status;
}

// Each test starts from no store at all, also when the binary runs whole.
class FieldRows : public qorn::test::FreshStore {};

// The size of raw is also the expected width of the write: a changed byte outside offset to offset
// + raw.size() fails the case.
TEST_F(FieldRows, TextFormsWriteTheRawBytesAndReadBack) {
  start_store();
  struct Case {
    const char* name;
    const char* text;
    std::size_t offset;
    Bytes raw;
    const char* read_back;  // null: the text itself
  };
  // Numbers are stored little-endian, negative ones in two's complement: -5 in four bytes is FB FF
  // FF FF. Text is padded with NULs to the full field, as with the 15 bytes of interface_name. The
  // MAC address loses its colons and is lowercased before it is stored, so it reads back in a
  // different form from the one written.
  const Case cases[] = {
      {"picture_type", "2", 6731, {2}, nullptr},
      {"opt_6738", "65535", 6738, {0xFF, 0xFF}, nullptr},
      {"status_word1", "-5", 72, {0xFB, 0xFF, 0xFF, 0xFF}, nullptr},
      {"output_timing", "9", 1315, {9, 0}, nullptr},
      {"group_a_real", "59.94", 16, {0xB8, 0x1E, 0x85, 0xEB, 0x51, 0xF8, 0x4D, 0x40}, nullptr},
      {"stored_pointer", "0x1122", 32, {0x22, 0x11, 0, 0, 0, 0, 0, 0}, nullptr},
      {"interface_name", "eth1", 108, {'e', 't', 'h', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
      {"mac_address",
       "00:1A:2b:3c:4d:5e",
       92,
       {'0', '0', '1', 'a', '2', 'b', '3', 'c', '4', 'd', '5', 'e', 0, 0, 0, 0},
       "001a2b3c4d5e"},
      {"ip_address", "192.168.1.10", 124, {0xC0, 0xA8, 0x01, 0x0A}, nullptr},
      {"timing_values", "1920,1080,0,5994", 1319, {0x80, 0x07, 0x38, 0x04, 0, 0, 0x6A, 0x17}, nullptr},
      {"tmp_address_byte", "00010203040506ff", 1689, {0, 1, 2, 3, 4, 5, 6, 0xFF}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* row = find_field(c.name);
    ASSERT_NE(row, nullptr);
    const Rec r = rec_of(*row);
    // A nonzero fill makes the NUL padding visible; over a zeroed record, missing padding would
    // pass unnoticed.
    fill(r, 0xA5);
    const auto before = snapshot(r);
    ASSERT_TRUE(qorn::shm::write_field_text(*row, c.text));
    EXPECT_EQ(bytes_at(r, c.offset, c.raw.size()), c.raw);
    for (std::size_t off : changed_offsets(r, before)) {
      EXPECT_TRUE(off >= c.offset && off < c.offset + c.raw.size()) << "stray write at " << off;
    }
    std::string back;
    ASSERT_TRUE(qorn::shm::read_field_text(*row, back));
    EXPECT_EQ(back, c.read_back ? c.read_back : c.text);
  }
}

TEST_F(FieldRows, MalformedOrOversizedValuesAreRefusedUntouched) {
  start_store();
  struct Case {
    const char* name;
    const char* text;
  };
  // Most rows sit just past a limit: 256 for one byte, 2147483648 for a signed 32-bit word, 33
  // characters for the 32-byte name, 10 or 14 hex digits where a MAC address has 12. The value 300
  // would fit the two bytes of output_timing and is still refused, so a row can have a tighter
  // limit than its width.
  const Case cases[] = {
      {"picture_type", "256"},
      {"picture_type", "-1"},
      {"picture_type", "2x"},
      {"picture_type", ""},
      {"output_timing", "300"},
      {"status_word1", "2147483648"},
      {"ip_address", "1.2.3"},
      {"ip_address", "1.2.3.256"},
      {"ip_address", "1.2.3.4.5"},
      {"timing_values", "1,2,3"},
      {"timing_values", "1,2,3,70000"},
      {"mac_address", "001a2b3c4d"},
      {"mac_address", "001a2b3c4d5e6f"},
      {"model_name", "012345678901234567890123456789012"},
      {"tmp_address_byte", "0001"},
      {"group_a_real", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- '" + c.text + "'");
    const auto* row = find_field(c.name);
    ASSERT_NE(row, nullptr);
    const Rec r = rec_of(*row);
    fill(r, 0xA5);
    const auto before = snapshot(r);
    EXPECT_FALSE(qorn::shm::write_field_text(*row, c.text));
    // Nothing may change at all, so a list such as 1,2,3,70000 has to be checked to its end before
    // its first value is stored.
    EXPECT_EQ(changed_offsets(r, before), std::vector<std::size_t>{});
  }
}

TEST_F(FieldRows, IntegerAccessByRowAndUnattachedRecords) {
  // Before start-up nothing is attached: every access by row refuses.
  std::uint64_t v = 7;
  std::string text = "x";
  // Row lookup does not need the store: find_field is dereferenced here before start-up, and only
  // the access itself is refused.
  EXPECT_FALSE(qorn::shm::read_field(*find_field("picture_enable"), v));
  EXPECT_FALSE(qorn::shm::write_field(*find_field("picture_enable"), 1));
  EXPECT_FALSE(qorn::shm::read_field_text(*find_field("model_name"), text));
  // A refused read leaves the caller's variable as it was, so the return value is the only sign of
  // failure.
  EXPECT_EQ(v, 7u);
  EXPECT_TRUE(qorn::shm::record_bytes(qorn::shm::Record::last_memory).empty());

  start_store();
  EXPECT_EQ(find_field("no_such_field"), nullptr);
  EXPECT_EQ(qorn::shm::record_bytes(qorn::shm::Record::last_memory).size(), 6742u);
  EXPECT_EQ(qorn::shm::record_bytes(qorn::shm::Record::tmp_new_setting).size(), 6019u);
  EXPECT_EQ(qorn::shm::record_bytes(qorn::shm::Record::system_status).size(), 320u);

  // Negative values travel through the unsigned parameter as their 64-bit two's complement. The
  // read below must extend the sign again; a 32-bit word extended with zeros would give
  // 4294967287, not -9.
  ASSERT_TRUE(qorn::shm::write_field(*find_field("status_word3"), static_cast<std::uint64_t>(-9)));
  EXPECT_EQ(qorn_shm_get_status_word3(), -9);
  ASSERT_TRUE(qorn::shm::read_field(*find_field("status_word3"), v));
  EXPECT_EQ(static_cast<std::int64_t>(v), -9);
  EXPECT_FALSE(qorn::shm::read_field(*find_field("model_name"), v));  // not an integer
}

}  // namespace

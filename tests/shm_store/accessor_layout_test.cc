// Every accessor against the raw bytes of its record: the bytes it writes,
// the neighbours it must leave alone, and the value its getter reads back.
#include <gtest/gtest.h>
#include <pthread.h>
#include <qorn/shm_store.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "store_test_util.h"

namespace {

using qorn::test::bytes_at;
using qorn::test::changed_offsets;
using qorn::test::fill;
using qorn::test::range;
using qorn::test::raw;
using qorn::test::Rec;
using qorn::test::snapshot;
using qorn::test::start_store;
using Bytes = std::vector<unsigned char>;

// A before/after comparison sees a write only where the new byte differs from this background. The
// tests that demand an exact list of changed offsets therefore need test values with no 0xA5 byte
// in them; such a byte would look like a missed write.
constexpr unsigned char kPattern = 0xA5;

// Builds the expected bytes with shifts, lowest byte first, so the result does not depend on how
// the host lays out an int. The cast to unsigned comes before the shift, so negative values give
// their two's complement bytes: -559038737 with width 4 becomes EF BE AD DE. Width must not exceed
// 8, or the shift count reaches 64.
Bytes le_bytes(std::int64_t v, std::size_t width) {
  Bytes out(width);
  for (std::size_t i = 0; i < width; ++i)
    out[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
  return out;
}

// One row per integer field. At least one of set and get has to be present for the row to check
// anything; with no setter, value goes into the record as raw bytes and only the getter is under
// test.
struct IntCase {
  const char* name;
  Rec rec;
  std::size_t offset, width;
  void (*set)(int);  // null: getter only, the test writes the raw bytes
  int (*get)();      // null: setter only
  int value;         // given to the setter; stored as its low bytes
};

// These values have bits above the field's width, so a setter that writes too much spills into the
// neighbour. The top kept bit is set as well, so a getter that sign-extends would return -55 for
// 0xC9 instead of 201.
constexpr int kV1 = 0x1C9;       // byte fields keep 0xC9
constexpr int kV2 = 0x1BEEF;     // 16-bit fields keep 0xBEEF
constexpr int kV4 = -559038737;  // 0xDEADBEEF, read back signed

// The field name is pasted into both accessor names and also becomes the trace text, so a row's
// first column must match the accessor's suffix exactly.
#define GS(name, rec, off, w, v) \
  { #name, Rec::rec, off, w, qorn_shm_set_##name, qorn_shm_get_##name, v }
#define G(name, rec, off, w, v) \
  { #name, Rec::rec, off, w, nullptr, qorn_shm_get_##name, v }

const IntCase kIntCases[] = {
    G(update_state, status, 0, 1, 0xC9),
    GS(status_byte1, status, 1, 1, kV1),
    GS(status_byte2, status, 2, 1, kV1),
    GS(status_byte3, status, 3, 1, kV1),
    G(group_a_first, status, 4, 2, 0xBEEF),
    G(group_a_second, status, 6, 2, 0xBEEF),
    GS(group_a_byte, status, 8, 1, kV1),
    G(group_a_word, status, 24, 4, kV4),
    GS(group_a_extra, status, 40, 4, kV4),
    G(group_b_first, status, 48, 2, 0xBEEF),
    G(group_b_second, status, 50, 2, 0xBEEF),
    GS(group_b_byte, status, 52, 1, kV1),
    G(group_b_word, status, 64, 4, kV4),
    GS(group_b_extra, status, 68, 4, kV4),
    GS(status_word1, status, 72, 4, kV4),
    GS(status_word2, status, 76, 4, kV4),
    GS(debug_log_mode, status, 84, 4, kV4),
    GS(debug_log_index, status, 88, 4, kV4),
    GS(status_byte4, status, 240, 1, kV1),
    GS(status_byte5, status, 241, 1, kV1),
    GS(defaults_selector, status, 288, 1, kV1),
    GS(status_word3, status, 296, 4, kV4),
    GS(status_word4, status, 304, 4, kV4),
    GS(status_word5, status, 308, 4, kV4),
    GS(status_halfword, status, 312, 2, kV2),
    GS(net_mode, last_memory, 123, 1, kV1),
    GS(opt_354, last_memory, 354, 1, kV1),
    GS(opt_1296, last_memory, 1296, 1, kV1),
    GS(opt_1297, last_memory, 1297, 1, kV1),
    GS(opt_1298, last_memory, 1298, 1, kV1),
    GS(opt_1299, last_memory, 1299, 1, kV1),
    GS(opt_1314, last_memory, 1314, 1, kV1),
    GS(opt_1352, last_memory, 1352, 1, kV1),
    GS(stream_profile, last_memory, 1513, 1, kV1),
    G(opt_1514, last_memory, 1514, 1, 0xC9),
    G(uvc_cam_audio_source, last_memory, 1516, 1, 0xC9),
    GS(opt_1913, last_memory, 1913, 1, kV1),
    GS(opt_6724, last_memory, 6724, 1, kV1),
    GS(opt_6725, last_memory, 6725, 1, kV1),
    GS(opt_6726, last_memory, 6726, 1, kV1),
    GS(opt_6727, last_memory, 6727, 1, kV1),
    GS(opt_6728, last_memory, 6728, 1, kV1),
    GS(opt_6729, last_memory, 6729, 1, 0x117),  // 23: inside the range the getter keeps
    GS(picture_enable, last_memory, 6730, 1, kV1),
    GS(picture_type, last_memory, 6731, 1, kV1),
    GS(opt_6732, last_memory, 6732, 1, kV1),
    GS(opt_6735, last_memory, 6735, 1, kV1),
    GS(opt_6736, last_memory, 6736, 1, kV1),
    GS(opt_6737, last_memory, 6737, 1, kV1),
    GS(opt_6738, last_memory, 6738, 2, kV2),
    // 16-bit fields holding an 8-bit index: the low 8 bits, high byte 0.
    GS(output_timing, last_memory, 1315, 2, 300),
    GS(output_aux, last_memory, 1317, 2, 300),
    G(tmp_output_timing, tmp, 1175, 2, 44),
    G(tmp_output_aux, tmp, 1177, 2, 44),
};

// Picks the rows whose two bytes hold an 8-bit index, unlike opt_6738, which keeps its full 16
// bits. The last condition takes in any two-byte row of the tmp record, so a true 16-bit tmp field
// added to the table would need this test narrowed.
bool is_index_field(const IntCase& c) {
  return c.width == 2 && (c.offset == 1315 || c.offset == 1317 || c.rec == Rec::tmp);
}

// Each row starts from a freshly filled record. The setter runs, the field's bytes are compared,
// then each changed offset must lie inside the field, and last the getter reads the same bytes
// back. Getter-only rows have their bytes copied in by hand instead.
TEST(StoreAccessors, IntegerFieldsSitAtTheirOffsetAndWidth) {
  start_store();
  for (const auto& c : kIntCases) {
    SCOPED_TRACE(c.name);
    const bool index = is_index_field(c);
    // For an index field 300 is 0x12C, so the expected bytes are 0x2C (44) and 0, not 0x2C and
    // 0x01.
    const Bytes want = index ? Bytes{static_cast<unsigned char>(c.value), 0} : le_bytes(c.value, c.width);
    // Four-byte fields are split off because 1 << 32 is not valid on an int, and because they come
    // back signed. Narrower fields come back unsigned: for width 2 the mask is 0xFFFF and 0x1BEEF
    // gives 0xBEEF, or 48879.
    const int want_get = index          ? (c.value & 0xFF)
                         : c.width == 4 ? c.value
                                        : static_cast<int>(c.value & ((1 << (8 * c.width)) - 1));
    fill(c.rec, kPattern);
    const auto before = snapshot(c.rec);
    if (c.set) {
      qorn::test::StreamCapture captured_err(STDERR_FILENO);  // one setter prints
      c.set(c.value);
      captured_err.take();
      EXPECT_EQ(bytes_at(c.rec, c.offset, c.width), want);
      for (std::size_t off : changed_offsets(c.rec, before)) {
        EXPECT_TRUE(off >= c.offset && off < c.offset + c.width) << "stray write at " << off;
      }
    } else {
      std::memcpy(raw(c.rec) + c.offset, want.data(), want.size());
    }
    if (c.get) {
      EXPECT_EQ(c.get(), want_get);
    }
  }
}

// Setters truncate without clamping or rejecting: 511 becomes 255, -1 becomes 255, and 70000
// becomes 70000 - 65536 = 4464. A 32-bit field has nothing to cut off, so -5 survives with its
// sign.
TEST(StoreAccessors, SettersKeepTheLowBitsOnly) {
  start_store();
  struct Case {
    void (*set)(int);
    int (*get)();
    int value, want;
  };
  const Case cases[] = {
      {qorn_shm_set_net_mode, qorn_shm_get_net_mode, 511, 255},
      {qorn_shm_set_status_byte1, qorn_shm_get_status_byte1, 256 + 7, 7},
      {qorn_shm_set_picture_type, qorn_shm_get_picture_type, -1, 255},
      {qorn_shm_set_opt_6738, qorn_shm_get_opt_6738, 70000, 4464},
      {qorn_shm_set_status_halfword, qorn_shm_get_status_halfword, 70000, 4464},
      {qorn_shm_set_output_timing, qorn_shm_get_output_timing, 300, 44},
      {qorn_shm_set_status_word2, qorn_shm_get_status_word2, -5, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    c.set(c.value);
    EXPECT_EQ(c.get(), c.want);
  }
  // Offset 1316 is the high byte of output_timing, which starts at 1315. Storing 300 as a plain
  // 16-bit number would leave 1 here.
  EXPECT_EQ(raw(Rec::last_memory)[1316], 0);
}

// The size is the field's full width in the record, with no byte set aside for a terminator. A
// null set or get skips that half of the check, and without a setter the test plants the bytes
// itself.
struct TextCase {
  const char* name;
  std::size_t offset, size;
  void (*set)(const char*);
  void (*get)(char*);
};

// Several of these fields touch, so a terminator written one byte too far damages the next one:
// model_name ends at 31 and device_name starts at 32, user_name ends at 1880 and password starts
// at 1881.
const TextCase kTextCases[] = {
    {"model_name", 0, 32, qorn_shm_set_model_name, qorn_shm_get_model_name},
    {"device_name", 32, 32, nullptr, qorn_shm_get_device_name},
    {"id_text", 64, 16, qorn_shm_set_id_text, nullptr},
    {"interface_name", 108, 15, qorn_shm_set_interface_name, qorn_shm_get_interface_name},
    {"user_name", 1849, 32, qorn_shm_set_user_name, nullptr},
    {"password", 1881, 32, qorn_shm_set_password, nullptr},
};

TEST(StoreAccessors, TextFieldsAreBoundedCopies) {
  start_store();
  // Has to stay longer than the widest text field, 32 bytes, or the truncation case no longer
  // truncates.
  const std::string long_text(40, 'x');
  for (const auto& c : kTextCases) {
    SCOPED_TRACE(c.name);
    // Three lengths cover the edges: exactly full, too long, and short. The first two must store
    // the same bytes, since the excess is dropped and no terminator is forced in.
    for (const std::string& text : {long_text.substr(0, c.size), long_text, std::string("ABC")}) {
      SCOPED_TRACE(text.size());
      // Starting from zeros states the padding rule: a short text clears the rest of its field.
      // "ABC" in the 16-byte id_text is three letters and 13 zero bytes, with none of the old
      // pattern left.
      Bytes want(c.size, 0);
      std::memcpy(want.data(), text.data(), std::min(text.size(), c.size));
      fill(Rec::last_memory, kPattern);
      const auto before = snapshot(Rec::last_memory);
      if (c.set) {
        c.set(text.c_str());
        EXPECT_EQ(bytes_at(Rec::last_memory, c.offset, c.size), want);
        for (std::size_t off : changed_offsets(Rec::last_memory, before)) {
          EXPECT_TRUE(off >= c.offset && off < c.offset + c.size) << "stray write at " << off;
        }
      } else {
        std::memcpy(raw(Rec::last_memory) + c.offset, want.data(), want.size());
      }
      if (c.get) {
        // Exactly the field's bytes, unterminated when full; nothing past them.
        Bytes out(c.size + 4, 0xEE);
        // The getter writes the whole field width, zero padding included, and adds no terminator.
        // A caller needs a buffer of at least that size, and one byte more, set to 0 by itself,
        // before treating a full field as a C string.
        c.get(reinterpret_cast<char*>(out.data()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.size)), want);
        EXPECT_EQ(out[c.size], 0xEE);
      }
    }
  }
  EXPECT_EQ(raw(Rec::last_memory)[123], kPattern);  // net_mode beside a full interface name
}

// The same 16 bytes are planted in two fields to show two copy rules. The model name ends at the
// first NUL and the rest of the caller's buffer is zeroed, so the leftover XYZ never gets out;
// id_text keeps everything, up to the final Q.
TEST(StoreAccessors, TextGetterStopsAtTheNulButIdTextIsCopiedWhole) {
  start_store();
  const char stored[16] = {'A', 'B', 0, 'X', 'Y', 'Z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 'Q'};
  std::memcpy(raw(Rec::last_memory) + 0, stored, sizeof stored);
  std::memcpy(raw(Rec::last_memory) + 64, stored, sizeof stored);
  char name[32];
  std::memset(name, '#', sizeof name);
  qorn_shm_get_model_name(name);
  EXPECT_EQ(Bytes(name, name + 32), (Bytes{'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  char id[16];
  qorn_shm_get_id_text(id);
  // memcmp is needed because the text contains NULs; a string comparison would stop after AB and
  // miss the remaining bytes.
  EXPECT_EQ(std::memcmp(id, stored, sizeof id), 0);
}

// The two address kinds are stored differently. A MAC becomes text: 12 lowercase hex digits
// without separators, leading zeros kept (0x00 gives "00"), then four zero bytes. An IPv4 address
// stays as four raw bytes in the order given, so 192 comes first.
TEST(StoreAccessors, MacAndIpv4Bytes) {
  start_store();
  fill(Rec::last_memory, kPattern);
  auto before = snapshot(Rec::last_memory);
  const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  qorn_shm_set_mac_address(mac);
  Bytes want_mac{'0', '0', '1', 'a', '2', 'b', '3', 'c', '4', 'd', '5', 'e', 0, 0, 0, 0};
  EXPECT_EQ(bytes_at(Rec::last_memory, 92, 16), want_mac);
  EXPECT_EQ(changed_offsets(Rec::last_memory, before), range(92, 16));

  struct Case {
    const char* name;
    void (*set)(const unsigned char*);
    std::size_t offset;
  };
  const Case cases[] = {{"ip_address", qorn_shm_set_ip_address, 124},
                        {"subnet_mask", qorn_shm_set_subnet_mask, 128},
                        {"gateway", qorn_shm_set_gateway, 132},
                        {"dns_server", qorn_shm_set_dns_server, 136}};
  const unsigned char addr[4] = {192, 168, 1, 10};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(Rec::last_memory, kPattern);
    // A new snapshot for each address keeps the previous setter's four bytes out of this one's
    // list of changes.
    before = snapshot(Rec::last_memory);
    c.set(addr);
    EXPECT_EQ(bytes_at(Rec::last_memory, c.offset, 4), (Bytes{0xC0, 0xA8, 0x01, 0x0A}));
    EXPECT_EQ(changed_offsets(Rec::last_memory, before), range(c.offset, 4));
  }
  unsigned char out[4] = {};
  qorn_shm_set_ip_address(addr);
  qorn_shm_get_ip_address(out);
  EXPECT_EQ(std::memcmp(out, addr, 4), 0);
}

// Four 16-bit values sit back to back in eight bytes. The fields begin at odd offsets, so the
// check goes through single bytes rather than a uint16_t pointer into the record. Only the first
// argument is too big for its slot: 70000 is cut to 4464, or 0x1170, stored as 70 11.
TEST(StoreAccessors, TimingsAreFourLittleEndianHalfwords) {
  start_store();
  using Set = void (*)(int, int, int, int);
  using Get = void (*)(uint16_t*, uint16_t*, uint16_t*, uint16_t*);
  struct Case {
    const char* name;
    Rec rec;
    std::size_t offset;
    Set set;
    Get get;
  };
  const Case cases[] = {
      {"timing_values", Rec::last_memory, 1319, qorn_shm_set_timing_values, qorn_shm_get_timing_values},
      {"custom_timing_1", Rec::last_memory, 1331, qorn_shm_set_custom_timing_1, qorn_shm_get_custom_timing_1},
      {"custom_timing_0", Rec::last_memory, 1343, qorn_shm_set_custom_timing_0, qorn_shm_get_custom_timing_0},
      {"tmp_timing_values", Rec::tmp, 1179, nullptr, qorn_shm_get_tmp_timing_values},
  };
  const Bytes want{0x70, 0x11, 0x38, 0x04, 0x01, 0x00, 0x70, 0x17};  // 4464, 1080, 1, 6000
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.rec, kPattern);
    const auto before = snapshot(c.rec);
    if (c.set) {
      c.set(70000, 1080, 1, 6000);
      EXPECT_EQ(bytes_at(c.rec, c.offset, 8), want);
      EXPECT_EQ(changed_offsets(c.rec, before), range(c.offset, 8));
    } else {
      std::memcpy(raw(c.rec) + c.offset, want.data(), want.size());
    }
    uint16_t w = 0, h = 0, s = 0, r = 0;
    c.get(&w, &h, &s, &r);
    EXPECT_EQ((std::array<uint16_t, 4>{w, h, s, r}), (std::array<uint16_t, 4>{4464, 1080, 1, 6000}));
  }
}

// The getter keeps the value within 1 to 24 and writes the corrected value back, so reading this
// field can modify the shared record. That is why the raw byte is checked once before the getter
// runs and again after it.
TEST(StoreAccessors, Opt6729GetterRepairsOutOfRangeValues) {
  start_store();
  struct Case {
    int stored, want;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {24, 24}, {25, 24}, {255, 24}, {7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    qorn_shm_set_opt_6729(c.stored);
    EXPECT_EQ(raw(Rec::last_memory)[6729], c.stored);  // stored unchecked
    EXPECT_EQ(qorn_shm_get_opt_6729(), c.want);
    EXPECT_EQ(raw(Rec::last_memory)[6729], c.want);  // and repaired in the record
  }
}

// Storing a different opt_6728 resets the local value to 0, so callers must set opt_6728 first and
// the local value second. The comparison is made on the low byte: 3 + 256 is 259, which is still
// 3, and the local value 5 survives.
TEST(StoreAccessors, Opt6728ChangeClearsTheLocalValue) {
  start_store();
  qorn_shm_set_opt_6728(3);
  qorn_shm_set_opt_6728_local(0x105);
  EXPECT_EQ(qorn_shm_get_opt_6728_local(), 5);
  qorn_shm_set_opt_6728(3 + 256);  // same low byte: no change
  EXPECT_EQ(qorn_shm_get_opt_6728_local(), 5);
  qorn_shm_set_opt_6728(4);
  EXPECT_EQ(qorn_shm_get_opt_6728_local(), 0);
  EXPECT_EQ(qorn_shm_get_opt_6728(), 4);

  uint16_t word = 0;
  qorn_shm_set_local_word(70000);
  qorn_shm_get_local_word(&word);
  EXPECT_EQ(word, 4464);
}

// The printed number is the truncated one: 258 is 0x102, so both the line and the record show 2.
// The comparison is exact, so any other text on stderr during the call fails the test.
TEST(StoreAccessors, UvcAudioSourcePrintsItsLineThenStores) {
  start_store();
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  qorn_shm_set_uvc_cam_audio_source(258);
  EXPECT_EQ(captured_err.take(), "qorn_shm_set_uvc_cam_audio_source() audio_source=2\n");
  EXPECT_EQ(raw(Rec::last_memory)[1516], 2);
  EXPECT_EQ(qorn_shm_get_uvc_cam_audio_source(), 2);
}

// One call fills four separate places and must leave the gaps alone. For group a these are bytes 4
// to 7, 16 to 23 and 24 to 27, while group_a_byte at 8 and group_a_extra at 40 stay as they were.
TEST(StoreAccessors, GroupSettersWriteTheirFourFieldsOnly) {
  start_store();
  struct Case {
    const char* name;
    void (*set)(int, int, int, double);
    std::size_t first_at, real_at, word_at;  // second follows first
    int (*first)();
    int (*second)();
    int (*word)();
    void (*real)(double*);
  };
  const Case cases[] = {
      {"a", qorn_shm_set_group_a, 4, 16, 24, qorn_shm_get_group_a_first, qorn_shm_get_group_a_second,
       qorn_shm_get_group_a_word, qorn_shm_get_group_a_real},
      {"b", qorn_shm_set_group_b, 48, 56, 64, qorn_shm_get_group_b_first, qorn_shm_get_group_b_second,
       qorn_shm_get_group_b_word, qorn_shm_get_group_b_real},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(Rec::status, kPattern);
    const auto before = snapshot(Rec::status);
    // 0x10001 is cut to 1, 65535 must come back unsigned, and -7 must keep its sign. The double
    // can be compared exactly because its eight bytes are expected back without conversion.
    c.set(0x10001, 65535, -7, 59.94);
    std::vector<std::size_t> want_changed = range(c.first_at, 4);
    for (auto v : {range(c.real_at, 8), range(c.word_at, 4)})
      want_changed.insert(want_changed.end(), v.begin(), v.end());
    auto got_changed = changed_offsets(Rec::status, before);
    // Checks that no change falls outside the wanted offsets, not that each wanted offset changed:
    // a stored byte equal to the pattern would not be listed. The getters below cover the values
    // themselves.
    for (std::size_t off : got_changed) {
      EXPECT_NE(std::find(want_changed.begin(), want_changed.end(), off), want_changed.end())
          << "stray write at " << off;
    }
    EXPECT_EQ(c.first(), 1);
    EXPECT_EQ(c.second(), 65535);
    EXPECT_EQ(c.word(), -7);
    double real = 0;
    c.real(&real);
    EXPECT_EQ(real, 59.94);
  }
}

// A request moves the state from 0 to 1 and leaves any other tested state alone, so it cannot
// overwrite a 2 or 4 already there. The setters for 2 and 4 and the clear are shown replacing a
// nonzero state.
TEST(StoreAccessors, UpdateRequestIsSetOnlyFromZero) {
  start_store();
  struct Case {
    int before, after;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    raw(Rec::status)[0] = static_cast<unsigned char>(c.before);
    qorn_shm_set_update_request();
    EXPECT_EQ(qorn_shm_get_update_state(), c.after);
  }
  qorn_shm_clear_update_state();
  qorn_shm_set_update_request();
  qorn_shm_set_update_request();
  EXPECT_EQ(qorn_shm_get_update_state(), 1);
  qorn_shm_set_update_state2();
  EXPECT_EQ(raw(Rec::status)[0], 2);
  qorn_shm_set_update_state4();
  EXPECT_EQ(raw(Rec::status)[0], 4);
  qorn_shm_clear_update_state();
  EXPECT_EQ(raw(Rec::status)[0], 0);
}

TEST(StoreAccessors, WholeRecordsAndAddresses) {
  start_store();
  fill(Rec::status, kPattern);
  // The status copy: 320 bytes, lock slots included, and the lock is free after.
  std::array<unsigned char, 324> copy;
  copy.fill(0xEE);
  qorn_shm_get_system_status(copy.data());
  // Taken under the status lock, so only that lock's own slot differs.
  EXPECT_EQ(std::memcmp(copy.data(), raw(Rec::status), 192), 0);
  EXPECT_EQ(std::memcmp(copy.data() + 240, raw(Rec::status) + 240, 80), 0);
  EXPECT_EQ(copy[320], 0xEE);
  auto* status_lock = reinterpret_cast<pthread_mutex_t*>(raw(Rec::status) + 192);
  // ASSERT rather than EXPECT, because unlocking a mutex this thread failed to take would be
  // undefined behaviour.
  ASSERT_EQ(pthread_mutex_trylock(status_lock), 0);
  pthread_mutex_unlock(status_lock);

  Bytes image(6742);
  // Neighbouring bytes differ and the sequence repeats only after 256 bytes, so a copy shifted by
  // a few bytes or cut short shows up, which a constant fill would hide.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
  qorn_shm_set_last_memory(image.data());
  EXPECT_EQ(bytes_at(Rec::last_memory, 0, image.size()), image);

  for (int i = 0; i < 8; ++i) raw(Rec::tmp)[1689 + i] = static_cast<unsigned char>(0xF0 + i);
  // Values from 0xF0 up have the top bit set, so this also shows that the byte is returned as 240
  // to 247 and not as a negative number.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(qorn_shm_get_tmp_address_byte(i), 0xF0 + i);

  fill(Rec::status, kPattern);
  // Just a number with eight distinct bytes, never dereferenced. The check expects pointers to be
  // 64 bits wide and stored lowest byte first.
  auto* value = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1122334455667788ull));
  qorn_shm_set_stored_pointer(value);
  EXPECT_EQ(bytes_at(Rec::status, 32, 8), (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(qorn_shm_get_stored_pointer(), value);
}

// The records as a process sees them before it attached the store: the
// three addresses null. Put back when the test ends.
class Unattached {
 public:
  // The initialisers save the three addresses before the body clears them. Only this process's
  // pointers change; the records they point to are not touched.
  Unattached()
      : last_memory_(g_pQuoronLastMemory), tmp_(g_pQuoronTmpNewSetting), status_(g_pQuoronSystemStatus) {
    g_pQuoronLastMemory = g_pQuoronTmpNewSetting = g_pQuoronSystemStatus = nullptr;
  }
  // Also runs when a test leaves early through a failed ASSERT, so later tests in the same process
  // find the addresses as they were.
  ~Unattached() {
    g_pQuoronLastMemory = last_memory_;
    g_pQuoronTmpNewSetting = tmp_;
    g_pQuoronSystemStatus = status_;
  }
  // A copy would have its own destructor and put the addresses back while the original still
  // expects them to be null.
  Unattached(const Unattached&) = delete;
  Unattached& operator=(const Unattached&) = delete;

 private:
  void* last_memory_;
  void* tmp_;
  void* status_;
};

// Each getter stores this process's address of its record, null when the
// record is not attached: a caller's uninitialised pointer never survives.
TEST(StoreAccessors, RecordAddressGettersStoreTheAddressNullIncluded) {
  start_store();
  // Each getter hands out its record's own type; the table compares plain
  // addresses.
  struct Getter {
    const char* name;
    void* (*get)(void* start);  // runs the getter on a pointer preset to start
    // Points at the global itself instead of holding its value, so the comparison reads the
    // address current at that moment.
    void* const* global;
  };
  const Getter getters[] = {
      {"last memory",
       [](void* start) -> void* {
         auto* p = static_cast<LastMemory*>(start);
         qorn_shm_get_last_memory_ptr(&p);
         return p;
       },
       &g_pQuoronLastMemory},
      {"system status",
       [](void* start) -> void* {
         auto* p = static_cast<SystemStatus*>(start);
         qorn_shm_get_system_status_ptr(&p);
         return p;
       },
       &g_pQuoronSystemStatus},
      {"tmp new setting",
       [](void* start) -> void* {
         auto* p = static_cast<TmpNewSetting*>(start);
         qorn_shm_get_tmp_new_setting_ptr(&p);
         return p;
       },
       &g_pQuoronTmpNewSetting},
  };
  // A getter that returned early without storing anything would hand this value back and fail both
  // passes, attached or not. It is only passed around, never followed.
  void* const garbage = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xDEADBEEFull));
  for (const bool attached : {true, false}) {
    // Declared inside the loop body so that the addresses return at the end of the second pass;
    // the check after the loop depends on that.
    std::optional<Unattached> unattached;
    if (!attached) unattached.emplace();
    for (const auto& g : getters) {
      SCOPED_TRACE(std::string(g.name) + (attached ? ", attached" : ", not attached"));
      void* const p = g.get(garbage);
      if (attached) {
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(p, *g.global);
      } else {
        EXPECT_EQ(p, nullptr);
      }
    }
  }
  EXPECT_NE(g_pQuoronSystemStatus, nullptr) << "addresses not put back";
}

// A process that never attached the store: nothing is dereferenced, getters
// give 0 and out-parameters keep what the caller put there (the record
// addresses excepted, see above).
TEST(StoreAccessors, UnattachedRecordsAreLeftAlone) {
  // No store is started first. If this test runs alone the addresses may be null already, and the
  // destructor then simply puts null back.
  Unattached unattached;
  EXPECT_EQ(qorn_shm_get_picture_enable(), 0);
  EXPECT_EQ(qorn_shm_get_update_state(), 0);
  // 0 lies outside the 1 to 24 the getter keeps for an attached record, so the null check has to
  // come before the repair.
  EXPECT_EQ(qorn_shm_get_opt_6729(), 0);
  EXPECT_EQ(qorn_shm_get_tmp_address_byte(3), 0);
  EXPECT_EQ(qorn_shm_get_stored_pointer(), nullptr);
  // The setters have no result to compare; returning without a crash is what is tested here.
  qorn_shm_set_picture_type(2);
  qorn_shm_set_update_request();
  qorn_shm_set_model_name("x");
  qorn_shm_set_opt_6728(1);
  qorn_shm_set_group_a(1, 2, 3, 4.0);
  qorn_shm_set_tmp_output_timing(9);
  qorn_shm_set_last_memory(Bytes(6742).data());
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  qorn_shm_set_uvc_cam_audio_source(1);
  // With no record to write to, the setter must skip its message too, not just the store.
  EXPECT_EQ(captured_err.take(), "");

  char text[32];
  std::memset(text, '#', sizeof text);
  qorn_shm_get_model_name(text);
  EXPECT_EQ(text[0], '#');
  double real = 1.5;
  qorn_shm_get_group_a_real(&real);
  EXPECT_EQ(real, 1.5);
  uint16_t w = 1, h = 2, s = 3, r = 4;
  qorn_shm_get_timing_values(&w, &h, &s, &r);
  qorn_shm_get_stream_profile_format(&w, &h, &s);
  EXPECT_EQ((std::array<uint16_t, 4>{w, h, s, r}), (std::array<uint16_t, 4>{1, 2, 3, 4}));
  unsigned char status[320];
  std::memset(status, 0xEE, sizeof status);
  // The status lock lies inside the record, so the null check has to happen before locking and not
  // only before the copy.
  qorn_shm_get_system_status(status);
  EXPECT_EQ(status[0], 0xEE);
}

}  // namespace

// Factory defaults against byte images built here from the factory tables:
// every listed byte is written, every other byte keeps the fill pattern.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <qorn/shm_store.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "store_test_util.h"

namespace {

using qorn::test::bytes_at;
using qorn::test::fill;
using qorn::test::raw;
using qorn::test::raw_size;
using qorn::test::Rec;
using qorn::test::snapshot;
using qorn::test::start_store;
using Bytes = std::vector<unsigned char>;

// Fills a record before a routine runs, so a byte the routine leaves alone still reads 0x5A and a
// stray write shows up as a mismatch.
constexpr unsigned char kPattern = 0x5A;

// Reads whitespace-separated hex tokens and keeps the low byte of each. Double spaces in the
// tables only group the bytes. Parsing ends silently at the first token that is not hex, which
// would shorten the run.
Bytes hex(const char* text) {
  Bytes out;
  std::istringstream in(text);
  unsigned v;
  while (in >> std::hex >> v) out.push_back(static_cast<unsigned char>(v));
  return out;
}
// The NUL count is part of the expectation: text("h264", 2) is six bytes, and whatever follows
// them in the field must keep its old content.
Bytes text(const std::string& s, std::size_t nuls) {
  Bytes out(s.begin(), s.end());
  out.insert(out.end(), nuls, 0);
  return out;
}
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

Bytes dns_bytes() {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, QORN_TEST_DEFAULT_DNS, &a), 1);
  Bytes out(4);
  std::memcpy(out.data(), &a, 4);  // network order: first octet first
  return out;
}

// An expected record image: the pattern, with runs of factory bytes on top.
class Image {
 public:
  Image(std::size_t size, unsigned char pattern) : bytes_(size, pattern) {}
  // There is no bounds check, so offset plus length must stay inside the image. A later run
  // overwrites an earlier one where they overlap.
  void at(std::size_t offset, const Bytes& b) { std::memcpy(bytes_.data() + offset, b.data(), b.size()); }
  const Bytes& bytes() const { return bytes_; }

  void stream_block(std::size_t base) {
    // Two blocks 720 bytes apart get the same runs. The offsets skipped between the runs are
    // expected to keep the fill.
    for (std::size_t e : {base, base + 720}) {
      at(e + 0, zeros(1));
      at(e + 32, zeros(1));
      at(e + 64, text("h264", 2));
      at(e + 192, hex("6D 21 00 00"));
      at(e + 196, zeros(1));
      at(e + 212, hex("32 00"));
      at(e + 214, zeros(1));
      at(e + 216, zeros(1));
      at(e + 344, zeros(1));
      at(e + 408, hex("10 27 78 00"));
      at(e + 412, zeros(1));
      at(e + 430, zeros(3));
    }
    // These four runs are not repeated for the second block. For example, 448 + 720 = 1168 falls
    // inside the run at base + 1156, which has bytes of its own.
    at(base + 448, hex("10 27 00"));
    at(base + 454, hex("2C 01 00"));
    at(base + 712, hex("00 04 00"));
    at(base + 716, hex("01"));
    // These 23 bytes end right before base + 1179. The 09 00 in them sits at 1156 + 19 = 1175 and
    // is the output timing index, 9 in little-endian order; in last memory that is 140 + 1175 =
    // 1315.
    at(base + 1156, hex("00 22 03 01  00 00 00 00 00 00 00 00  01 01  00 00 00 00  01  09 00  00 00"));
    // Four little-endian 16-bit values: 80 07 is 1920, 38 04 is 1080, then 0, and 6A 17 is 5994.
    // The timing getters are expected to return the same four.
    at(base + 1179, hex("80 07 38 04 00 00 6A 17"));
    at(base + 1211, hex("01 00"));
    at(base + 1213, zeros(80));
    at(base + 1373, hex("00 07 00 01"));
  }
  // Offsets are relative to the body, which starts at 140 in last memory and at 0 in the tmp
  // record, so one table serves both images.
  void settings_body(std::size_t base) {
    stream_block(base);
    at(base + 1379, hex("00 01 01"));
    at(base + 1383, hex("04 05 00 01 00"));
    at(base + 1537, hex("80 BB 00 03 01 00 06 06 00 01 00 00"));
    // Eight slots of 17 bytes start at base + 1553. Each gets nine characters and two NULs, so its
    // last six bytes keep the fill. The slots end at 16 + 8 * 17 = 152, where the next run begins.
    for (int i = 0; i < 8; ++i) at(base + 1537 + 16 + 17 * i, text("127.0.0." + std::to_string(i + 1), 2));
    at(base + 1537 + 152, zeros(8));
    at(base + 1697, hex("01 00 00"));
    at(base + 1701, hex("01 01 00"));
    at(base + 1705, hex("01 02 00"));
    at(base + 1709, text("admin", 1));
    // This text and its NUL have 32 bytes before the run at base + 1773, so more than 31
    // characters would collide with that run.
    at(base + 1709 + 32, text(QORN_TEST_FACTORY_PASSWORD, 1));
    // The leading NUL is built as a std::string because a literal starting with \0 would convert
    // to an empty string. The run is 00, the three letters, 00.
    at(base + 1773, text(std::string(1, '\0') + "OFF", 1));
  }

 private:
  Bytes bytes_;
};

// The flag covers the interface name, byte 123 and the DNS address. Bytes 124 to 135 keep the fill
// either way, because the last-memory routine does not write the static addresses.
Image last_memory_image(bool network_mode_too) {
  Image img(6742, kPattern);
  img.at(0, text("ZEV-K70B-Varno-AV-R", 1));
  img.at(32, text("Default", 1));
  if (network_mode_too) {
    img.at(108, text("eth0", 1));
    img.at(123, hex("02"));
    img.at(136, dns_bytes());
  }
  img.settings_body(140);
  // The zeros start where the 6000-byte body ends, 140 + 6000, and run through 6721. Byte 6725,
  // between the next two runs, is left out on purpose: its setting survives a reset.
  img.at(6140, zeros(582));
  img.at(6724, hex("01"));
  img.at(6726, hex("01 00 00 01 00 01 01 00  00 00 00 00  00 00"));
  return img;
}

Image tmp_image() {
  Image img(6019, kPattern);
  img.settings_body(0);
  img.at(6000, hex("02 00 00 00"));
  img.at(6005, hex("02 00 00 00"));
  return img;
}

// Offsets where the record differs from the image, for a readable failure.
std::vector<std::size_t> mismatches(Rec r, const Bytes& want) {
  std::vector<std::size_t> out;
  // The image sets the length of the comparison, so it must be exactly as long as the record. A
  // shorter one would leave the tail unchecked.
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (raw(r)[i] != want[i]) out.push_back(i);
  }
  return out;
}

TEST(FactoryDefaults, LastMemoryWritesItsBytesAndTheSelectorKeepsTheNetworkMode) {
  start_store();
  struct Case {
    int selector;
    bool network_mode_written;
  };
  // Only selector 2 keeps the network bytes; 0, 1 and 3 all rewrite them.
  const Case cases[] = {{0, true}, {1, true}, {2, false}, {3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    // Refilled for each case, since factory bytes left by the previous case would hide a write
    // that did not happen.
    fill(Rec::last_memory, kPattern);
    qorn_shm_set_defaults_selector(c.selector);
    qorn_shm_default_last_memory();
    EXPECT_EQ(mismatches(Rec::last_memory, last_memory_image(c.network_mode_written).bytes()),
              std::vector<std::size_t>{});
  }
  // The second entry point does the same.
  qorn_shm_set_defaults_selector(0);
  fill(Rec::last_memory, kPattern);
  qorn_shm_factory_reset();
  EXPECT_EQ(mismatches(Rec::last_memory, last_memory_image(true).bytes()), std::vector<std::size_t>{});
}

TEST(FactoryDefaults, TmpNewSettingWritesItsBytesAndIgnoresTheSelector) {
  start_store();
  // Selector 2 is the one value that changes what the last-memory routine writes, so it is the one
  // to try here.
  qorn_shm_set_defaults_selector(2);
  fill(Rec::tmp, kPattern);
  qorn_shm_default_tmp_new_setting();
  EXPECT_EQ(mismatches(Rec::tmp, tmp_image().bytes()), std::vector<std::size_t>{});
}

// Both records carry the same factory settings body, each equal to the
// factory bytes themselves (not merely to each other), whatever they held
// before and in either order of the two routines.
TEST(FactoryDefaults, BothSettingsBodiesAreTheFactoryBody) {
  start_store();
  Image body(6000, 0x33);
  body.settings_body(0);
  // Both orders matter: a routine that copied the body from the other record would pick up the
  // 0x33 fill when it ran first.
  for (const bool last_memory_first : {true, false}) {
    SCOPED_TRACE(last_memory_first ? "last memory first" : "tmp new setting first");
    fill(Rec::last_memory, 0x33);
    fill(Rec::tmp, 0x33);
    if (last_memory_first) qorn_shm_default_last_memory();
    qorn_shm_default_tmp_new_setting();
    if (!last_memory_first) qorn_shm_default_last_memory();
    EXPECT_EQ(bytes_at(Rec::last_memory, 140, 6000), body.bytes());
    EXPECT_EQ(bytes_at(Rec::tmp, 0, 6000), body.bytes());
  }
}

TEST(FactoryDefaults, NetworkWritesOnlyTheStaticAddresses) {
  start_store();
  fill(Rec::last_memory, kPattern);
  qorn_shm_default_network();
  Image img(6742, kPattern);
  // Three four-byte addresses fill 124 to 135, exactly the gap the last-memory routine leaves.
  img.at(124, hex("C0 A8 64 C8  FF FF FF 00  C0 A8 64 FE"));
  EXPECT_EQ(mismatches(Rec::last_memory, img.bytes()), std::vector<std::size_t>{});
}

TEST(FactoryDefaults, AccessorsReadTheFactoryValues) {
  start_store();
  // Fills the whole name field, so the letters behind the shorter factory name show which bytes
  // the reset wrote.
  qorn_shm_set_model_name("0123456789abcdefghijklmnopqrstuv");  // 32 characters
  qorn_shm_set_custom_timing_0(2048, 1080, 0, 2400);
  qorn_shm_set_custom_timing_1(1280, 720, 1, 5000);
  const unsigned char ip[4] = {10, 1, 2, 3};
  qorn_shm_set_ip_address(ip);
  qorn_shm_set_picture_type(2);
  qorn_shm_set_picture_enable(1);
  qorn_shm_set_opt_6729(9);
  qorn_shm_set_stream_profile(5);
  qorn_shm_set_opt_6725(77);
  qorn_shm_set_id_text("IDTEXT");
  qorn_shm_default_last_memory();
  qorn_shm_default_tmp_new_setting();

  // The factory name has 19 characters and a NUL, so bytes 20 to 31 still hold the old letters
  // from k on.
  EXPECT_EQ(bytes_at(Rec::last_memory, 19, 13), text(std::string(1, '\0') + "klmnopqrstuv", 0));
  char name[32];
  qorn_shm_get_model_name(name);
  // The record still has old letters behind the NUL, yet the getter must return 13 zero bytes
  // there: it pads the name and does not copy the raw field.
  EXPECT_EQ(Bytes(name, name + 32), text("ZEV-K70B-Varno-AV-R", 13));
  EXPECT_EQ(qorn_shm_get_picture_type(), 1);
  EXPECT_EQ(qorn_shm_get_picture_enable(), 0);
  EXPECT_EQ(qorn_shm_get_opt_6729(), 1);
  EXPECT_EQ(qorn_shm_get_stream_profile(), 0);
  EXPECT_EQ(qorn_shm_get_opt_6725(), 77);
  EXPECT_EQ(qorn_shm_get_output_timing(), 9);
  EXPECT_EQ(qorn_shm_get_tmp_output_timing(), 9);
  unsigned char got_ip[4];
  qorn_shm_get_ip_address(got_ip);
  EXPECT_EQ(Bytes(got_ip, got_ip + 4), Bytes(ip, ip + 4));
  char id[16];
  qorn_shm_get_id_text(id);
  EXPECT_EQ(std::string(id, 6), "IDTEXT");

  using T = std::array<uint16_t, 4>;
  struct Case {
    const char* name;
    void (*get)(uint16_t*, uint16_t*, uint16_t*, uint16_t*);
    T want;
  };
  // The first two rows read factory timings. The custom timings must come back as set above,
  // because the reset does not touch them.
  const Case cases[] = {
      {"timing_values", qorn_shm_get_timing_values, {1920, 1080, 0, 5994}},
      {"tmp_timing_values", qorn_shm_get_tmp_timing_values, {1920, 1080, 0, 5994}},
      {"custom_timing_0", qorn_shm_get_custom_timing_0, {2048, 1080, 0, 2400}},
      {"custom_timing_1", qorn_shm_get_custom_timing_1, {1280, 720, 1, 5000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    T got{};
    c.get(&got[0], &got[1], &got[2], &got[3]);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace

// Factory values of the two settings records, as tables of (offset, bytes).
//
// LastMemory and TmpNewSetting share the SettingsBody tables, so both copies
// receive the same bytes. A routine writes exactly the bytes of its tables:
// every other byte of the record keeps its content.
#include <qorn/shm_store.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "shm_fields.h"

// Product settings, given at build time (see CMakeLists.txt).
#ifndef QORN_FACTORY_PASSWORD_TEXT
#error "QORN_FACTORY_PASSWORD_TEXT must be defined by the build"
#endif
#ifndef QORN_DEFAULT_DNS_OCTETS
#error "QORN_DEFAULT_DNS_OCTETS must be defined by the build"
#endif

using namespace qorn::shm;

namespace {

// The longest run of given bytes in the tables below.
constexpr std::size_t kMaxRun = 20;

// One run of factory bytes at an offset, or of zeros. The bytes are held in
// the run itself: a table of pointers would be relocated, and so written
// into a private page, in every process that loads the library.
struct Patch {
  std::uint16_t offset;
  std::uint16_t length;
  bool zero;
  char bytes[kMaxRun];
};

// The literal's bytes without its implicit terminator: write "\0" for a NUL.
template <std::size_t N>
constexpr Patch put(std::size_t offset, const char (&bytes)[N]) {
  static_assert(N - 1 <= kMaxRun, "a run longer than kMaxRun");
  Patch p{static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(N - 1), false, {}};
  for (std::size_t i = 0; i + 1 < N; ++i) p.bytes[i] = bytes[i];
  return p;
}
constexpr Patch zeros(std::size_t offset, std::uint16_t length) {
  return {static_cast<std::uint16_t>(offset), length, true, {}};
}

// Where a named field of a record type starts; runs that start inside a
// named byte range are written as the range plus a count.
#define AT(type, field) offsetof(type, field)

template <std::size_t N>
constexpr bool fits(const Patch (&patches)[N], std::size_t limit) {
  for (const auto& p : patches) {
    if (p.offset + p.length > limit || p.length == 0) return false;
  }
  return true;
}

void apply(unsigned char* base, std::span<const Patch> patches) noexcept {
  for (const auto& p : patches) {
    if (p.zero) {
      std::memset(base + p.offset, 0, p.length);
    } else {
      std::memcpy(base + p.offset, p.bytes, p.length);
    }
  }
}

constexpr char kPassword[] = QORN_FACTORY_PASSWORD_TEXT;
static_assert(sizeof kPassword == 5, "the factory password is four ASCII digits");
constexpr bool all_digits(const char* s) {
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}
static_assert(all_digits(kPassword), "the factory password is four ASCII digits");

constexpr std::array<int, 4> kDnsOctets{QORN_DEFAULT_DNS_OCTETS};
static_assert(kDnsOctets[0] >= 0 && kDnsOctets[0] <= 255 && kDnsOctets[1] >= 0 && kDnsOctets[1] <= 255 &&
              kDnsOctets[2] >= 0 && kDnsOctets[2] <= 255 && kDnsOctets[3] >= 0 && kDnsOctets[3] <= 255);
constexpr char kDnsBytes[5] = {static_cast<char>(kDnsOctets[0]), static_cast<char>(kDnsOctets[1]),
                               static_cast<char>(kDnsOctets[2]), static_cast<char>(kDnsOctets[3]), 0};

// clang-format off: the runs are laid out by hand in offset order, with their values beside them.
// StreamBlock: two stream entries at 0 and 720 share these entry offsets
// (the entries' fields have no names in the record type).
constexpr std::size_t kSecondStreamEntry = 720;
constexpr Patch kStreamEntry[] = {
    put(0, "\0"),        put(32, "\0"),
    put(64, "h264\0\0"), put(192, "\x6D\x21\0\0"),  // 8557
    put(196, "\0"),      put(212, "\x32\0"),        // 50
    put(214, "\0"),      put(216, "\0"),
    put(344, "\0"),      put(408, "\x10\x27\x78\0"),  // 10000, then 120 and 0
    put(412, "\0"),      put(430, "\0\0"),
    put(432, "\0"),
};
constexpr Patch kFirstStreamEntryOnly[] = {
    put(448, "\x10\x27"),                        // 10000
    put(450, "\0"),       put(454, "\x2C\x01"),  // 300
    put(456, "\0"),       put(712, "\0\x04"),    // 1024
    put(714, "\0"),       put(716, "\x01"),
};
constexpr Patch kStreamBlockRest[] = {
    put(AT(StreamBlock, opt_1296), "\0\x22\x03\x01"),  // opt_1296 .. opt_1299: 0, 34, 3, 1
    zeros(AT(StreamBlock, bytes_1160), 8),
    put(AT(StreamBlock, bytes_1160) + 8, "\x01\x01"),
    zeros(AT(StreamBlock, bytes_1160) + 10, 4),
    put(AT(StreamBlock, opt_1314), "\x01"),
    put(AT(StreamBlock, output_timing), "\x09\0"),  // 9: 1920 x 1080p 59.94
    put(AT(StreamBlock, output_aux), "\0\0"),
    put(AT(StreamBlock, timing_values), "\x80\x07\x38\x04\0\0\x6A\x17"),  // 1920, 1080, 0, 5994
    put(AT(StreamBlock, bytes_1211), "\x01"),
    put(AT(StreamBlock, opt_1352), "\0"),
    zeros(AT(StreamBlock, bytes_1213), 80),
    put(AT(StreamBlock, stream_profile), "\0"),
    put(AT(StreamBlock, opt_1514), "\x07"),
    put(AT(StreamBlock, bytes_1375), "\0"),
    put(AT(StreamBlock, uvc_cam_audio_source), "\x01"),
};
static_assert(fits(kStreamEntry, kSecondStreamEntry) && fits(kFirstStreamEntryOnly, kSecondStreamEntry) &&
              fits(kStreamEntry, kStreamBlockSize - kSecondStreamEntry) &&
              fits(kStreamBlockRest, kStreamBlockSize));

constexpr Patch kAddressBlock[] = {
    put(AT(AddressBlock, word_0), "\x80\xBB"),  // 48000
    put(AT(AddressBlock, bytes_2), "\0\x03\x01\0\x06\x06"),
    put(AT(AddressBlock, bytes_2) + 6, "\0\x01\0\0"),
    put(AT(AddressBlock, address_texts[0]), "127.0.0.1\0\0"),
    put(AT(AddressBlock, address_texts[1]), "127.0.0.2\0\0"),
    put(AT(AddressBlock, address_texts[2]), "127.0.0.3\0\0"),
    put(AT(AddressBlock, address_texts[3]), "127.0.0.4\0\0"),
    put(AT(AddressBlock, address_texts[4]), "127.0.0.5\0\0"),
    put(AT(AddressBlock, address_texts[5]), "127.0.0.6\0\0"),
    put(AT(AddressBlock, address_texts[6]), "127.0.0.7\0\0"),
    put(AT(AddressBlock, address_texts[7]), "127.0.0.8\0\0"),
    zeros(AT(AddressBlock, address_bytes), 8),
};
static_assert(fits(kAddressBlock, kAddressBlockSize));

constexpr Patch kAccountBlock[] = {
    put(AT(AccountBlock, user_name), "admin\0"),
    put(AT(AccountBlock, password), QORN_FACTORY_PASSWORD_TEXT "\0"),
};
static_assert(fits(kAccountBlock, kAccountBlockSize));

// SettingsBody bytes between the sub-blocks (body offsets).
constexpr Patch kBodyAfterStream[] = {
    put(AT(SettingsBody, bytes_1379), "\0\x01\x01"),
    put(AT(SettingsBody, bytes_1379) + 4, "\x04\x05\0\x01\0"),
};
constexpr Patch kBodyAfterAddress[] = {
    put(AT(SettingsBody, bytes_1697), "\x01\0\0"),
    put(AT(SettingsBody, bytes_1697) + 4, "\x01\x01\0"),
    put(AT(SettingsBody, bytes_1697) + 8, "\x01\x02\0"),
};
constexpr Patch kBodyAfterAccount[] = {
    put(AT(SettingsBody, opt_1913), "\0"),
    put(AT(SettingsBody, text_1914), "OFF\0"),
};
static_assert(fits(kBodyAfterStream, kBodySize) && fits(kBodyAfterAddress, kBodySize) &&
              fits(kBodyAfterAccount, kBodySize));

// LastMemory outside the body.
constexpr Patch kLastMemoryNames[] = {
    put(AT(LastMemory, model_name), "ZEV-K70B-Varno-AV-R\0"),
    put(AT(LastMemory, device_name), "Default\0"),
};
// Kept when defaults_selector is 2.
constexpr Patch kLastMemoryNetworkMode[] = {
    put(AT(LastMemory, net_mode), "\x02"),
    put(AT(LastMemory, interface_name), "eth0\0"),
    put(AT(LastMemory, dns_server), kDnsBytes),
};
constexpr Patch kLastMemoryTail[] = {
    zeros(AT(LastMemory, bytes_6140), 582),
    put(AT(LastMemory, opt_6724), "\x01"),
    // opt_6726 .. bytes_6733[0]; picture_type 1 (BMP)
    put(AT(LastMemory, opt_6726), "\x01\0\0\x01\0\x01\x01\0"),
    zeros(AT(LastMemory, bytes_6733) + 1, 4),
    put(AT(LastMemory, opt_6738), "\0\0"),
};
constexpr Patch kLastMemoryNetwork[] = {
    put(AT(LastMemory, ip_address), "\xC0\xA8\x64\xC8"),  // 192.168.100.200
    put(AT(LastMemory, subnet_mask), "\xFF\xFF\xFF\0"),   // 255.255.255.0
    put(AT(LastMemory, gateway), "\xC0\xA8\x64\xFE"),     // 192.168.100.254
};
static_assert(fits(kLastMemoryNames, kBodyInLastMemory) && fits(kLastMemoryNetworkMode, kBodyInLastMemory) &&
              fits(kLastMemoryNetwork, kBodyInLastMemory) && fits(kLastMemoryTail, kLastMemorySize));

constexpr Patch kTmpTail[] = {
    put(AT(TmpNewSetting, tmp_tail), "\x02\0\0\0"),
    put(AT(TmpNewSetting, tmp_tail) + 5, "\x02\0\0\0"),
};
static_assert(fits(kTmpTail, kTmpNewSettingSize));

// clang-format on
#undef AT

constexpr std::uint8_t kKeepNetworkSelector = 2;

void default_settings_body(unsigned char* body) noexcept {
  qorn_shm_default_stream_block(body + kStreamBlockOffset);
  apply(body, kBodyAfterStream);
  qorn_shm_default_address_block(body + kAddressBlockOffset);
  apply(body, kBodyAfterAddress);
  qorn_shm_default_account(body + kAccountBlockOffset);
  apply(body, kBodyAfterAccount);
}

}  // namespace

extern "C" {

QORN_API void qorn_shm_default_stream_block(void* block) {
  if (!block) return;
  auto* b = static_cast<unsigned char*>(block);
  apply(b, kStreamEntry);
  apply(b + kSecondStreamEntry, kStreamEntry);
  apply(b, kFirstStreamEntryOnly);
  apply(b, kStreamBlockRest);
}

QORN_API void qorn_shm_default_address_block(void* block) {
  if (block) apply(static_cast<unsigned char*>(block), kAddressBlock);
}

QORN_API void qorn_shm_default_account(void* block) {
  if (block) apply(static_cast<unsigned char*>(block), kAccountBlock);
}

QORN_API void qorn_shm_default_last_memory(void) {
  auto rec = record_bytes(Record::last_memory);
  if (rec.empty()) return;
  unsigned char* lm = rec.data();
  LockGuard guard(Lock::last_memory);
  apply(lm, kLastMemoryNames);
  // defaults_selector is guarded by the lock already held: read it directly.
  const unsigned char* selector = field_ptr(rows::defaults_selector);
  if (!selector || *selector != kKeepNetworkSelector) apply(lm, kLastMemoryNetworkMode);
  default_settings_body(lm + kBodyInLastMemory);
  apply(lm, kLastMemoryTail);
}

QORN_API void qorn_shm_factory_reset(void) { qorn_shm_default_last_memory(); }

QORN_API void qorn_shm_default_tmp_new_setting(void) {
  auto rec = record_bytes(Record::tmp_new_setting);
  if (rec.empty()) return;
  LockGuard guard(Lock::tmp_new_setting);
  default_settings_body(rec.data() + kBodyInTmpNewSetting);
  apply(rec.data(), kTmpTail);
}

QORN_API void qorn_shm_default_network(void) {
  auto rec = record_bytes(Record::last_memory);
  if (rec.empty()) return;
  LockGuard guard(Lock::last_memory);
  apply(rec.data(), kLastMemoryNetwork);
}

}  // extern "C"

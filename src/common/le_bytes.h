// Little-endian loads and stores at byte offsets of a shared record.
//
// Shared records are byte layouts that every process of the device maps at
// its own address, with fields at odd offsets. Fields are therefore only
// ever reached through memcpy: no struct is laid over the bytes and no
// unaligned pointer is dereferenced.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qorn {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

template <std::integral T>
constexpr T byteswap_if_big(T v) noexcept {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v);
    U r = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      r = static_cast<U>((r << 8) | (u & 0xFFu));
      u = static_cast<U>(u >> 8);
    }
    return static_cast<T>(r);
  } else {
    return v;
  }
}

// Reads a T stored little-endian at base + offset.
template <std::integral T>
inline T load_le(const void* base, std::size_t offset) noexcept {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
  return byteswap_if_big(v);
}

// Writes v little-endian at base + offset.
template <std::integral T>
inline void store_le(void* base, std::size_t offset, T v) noexcept {
  v = byteswap_if_big(v);
  std::memcpy(static_cast<unsigned char*>(base) + offset, &v, sizeof v);
}

inline std::uint16_t load_be16(const unsigned char* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace qorn

// Little-endian loads and stores at byte offsets of a shared record or a
// file header.
//
// Shared records are byte layouts that every process of the device maps at
// its own address, with fields at odd offsets. The library's own code
// reaches a field only through memcpy, so no unaligned pointer is ever
// dereferenced. The packed structs of shm_store.h declare the same bytes for
// the device's other programs and are pinned to these offsets; the library
// does not read through them.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qorn {

// The device is little-endian and so is every target the library builds
// for (shm_store.h refuses any other byte order), so a load or a store is a
// plain copy.
static_assert(std::endian::native == std::endian::little, "the records and file headers are little-endian");

// Reads a T stored little-endian at base + offset.
template <std::integral T>
inline T load_le(const void* base, std::size_t offset) noexcept {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
  return v;
}

// Writes v little-endian at base + offset.
template <std::integral T>
inline void store_le(void* base, std::size_t offset, T v) noexcept {
  std::memcpy(static_cast<unsigned char*>(base) + offset, &v, sizeof v);
}

inline std::uint16_t load_be16(const unsigned char* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace qorn

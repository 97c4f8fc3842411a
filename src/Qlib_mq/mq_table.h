// Byte layout of the shared queue table, for the queue layer and the tools
// that inspect it. Every row is read and written through these offsets.
#pragma once

#include <qorn/Qlib_mq.h>
#include <qorn/shm_store.h>

#include <cstddef>
#include <cstdint>

#include "common/le_bytes.h"

namespace qorn::mq {

inline constexpr std::uint32_t kTableShmKey = QORN_SHM_KEY_MESSAGE_QUEUE;
inline constexpr std::uint32_t kFirstQueueKey = QORN_MQ_KEY_FIRST;
inline constexpr std::uint32_t kTableRows = MQ_TABLE_ROWS;
inline constexpr std::size_t kEntrySize = MQ_TABLE_ENTRY_SIZE;
inline constexpr std::size_t kTableSize = kTableRows * kEntrySize;

// Row layout (little-endian):
//   OFFSET  SIZE  FIELD
//   0       4     key (unsigned 32-bit)
//   4       4     queue id (signed 32-bit), -1 while none is recorded
inline constexpr std::size_t kKeyOffset = 0;
inline constexpr std::size_t kIdOffset = 4;

static_assert(kIdOffset + sizeof(std::int32_t) == kEntrySize);
// The public row type describes the same bytes.
static_assert(kKeyOffset == offsetof(MqTableEntry, key) && kIdOffset == offsetof(MqTableEntry, queue_id));
static_assert(kTableSize == 72);

inline std::uint32_t row_key(const void* table, std::uint32_t row) noexcept {
  return load_le<std::uint32_t>(table, row * kEntrySize + kKeyOffset);
}
inline std::int32_t row_id(const void* table, std::uint32_t row) noexcept {
  return load_le<std::int32_t>(table, row * kEntrySize + kIdOffset);
}
inline void set_row_key(void* table, std::uint32_t row, std::uint32_t key) noexcept {
  store_le<std::uint32_t>(table, row * kEntrySize + kKeyOffset, key);
}
inline void set_row_id(void* table, std::uint32_t row, std::int32_t id) noexcept {
  store_le<std::int32_t>(table, row * kEntrySize + kIdOffset, id);
}

}  // namespace qorn::mq

// Helpers shared by the store's tests: start-up and raw views of the records.
#pragma once

#include <gtest/gtest.h>
#include <qorn/shm_store.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fresh_store.h"
#include "test_support.h"

namespace qorn::test {

enum class Rec { status, last_memory, tmp };

inline unsigned char* raw(Rec r) {
  switch (r) {
    case Rec::status:
      return static_cast<unsigned char*>(g_pQuoronSystemStatus);
    case Rec::last_memory:
      return static_cast<unsigned char*>(g_pQuoronLastMemory);
    case Rec::tmp:
      return static_cast<unsigned char*>(g_pQuoronTmpNewSetting);
  }
  return nullptr;
}

inline std::size_t raw_size(Rec r) {
  switch (r) {
    case Rec::status:
      return 320;
    case Rec::last_memory:
      return 6742;
    case Rec::tmp:
      return 6019;
  }
  return 0;
}

// The status record's three lock slots: never overwritten by a pattern.
constexpr std::size_t kLockSlotsBegin = 96, kLockSlotsEnd = 240;

inline bool in_lock_slots(Rec r, std::size_t i) {
  return r == Rec::status && i >= kLockSlotsBegin && i < kLockSlotsEnd;
}

// A test of the store that starts from nothing.
class FreshStore : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fresh_store()); }
};

// Starts the store as the set-up process does, keeping its start-up lines
// out of the test output.
inline void start_store() {
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  int rc = qorn_shm_init0();
  captured_err.take();
  ASSERT_EQ(rc, 1);
}

// Fills a record with a pattern, lock slots excluded.
inline void fill(Rec r, unsigned char pattern) {
  for (std::size_t i = 0; i < raw_size(r); ++i) {
    if (!in_lock_slots(r, i)) raw(r)[i] = pattern;
  }
}

// A copy of a record, to compare the bytes around a change.
inline std::vector<unsigned char> snapshot(Rec r) { return {raw(r), raw(r) + raw_size(r)}; }

// Offsets (lock slots excluded) where the record now differs from before.
inline std::vector<std::size_t> changed_offsets(Rec r, const std::vector<unsigned char>& before) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!in_lock_slots(r, i) && raw(r)[i] != before[i]) out.push_back(i);
  }
  return out;
}

inline std::vector<unsigned char> bytes_at(Rec r, std::size_t offset, std::size_t n) {
  return {raw(r) + offset, raw(r) + offset + n};
}

inline std::vector<std::size_t> range(std::size_t offset, std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = offset + i;
  return v;
}

}  // namespace qorn::test

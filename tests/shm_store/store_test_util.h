// Helpers shared by the store's tests: start-up and raw views of the records.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <qorn/shm_store.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fresh_store.h"
#include "test_support.h"

namespace qorn::test {

// A one-way signal between processes: one byte down a pipe.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void signal() const { (void)!::write(fd[1], "x", 1); }
  // True when a byte arrived within the bound.
  bool wait(std::chrono::milliseconds limit) const {
    pollfd p{fd[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    return ::read(fd[0], &c, 1) == 1;
  }
};

// Forks a child running fn; the child exits with fn's result.
inline pid_t spawn(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  return pid;
}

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

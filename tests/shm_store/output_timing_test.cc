// The output-timing selector, the stream-profile lookup, and the lock order
// of the selector against other processes.
#include <gtest/gtest.h>
#include <qorn/shm_store.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "store_test_util.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using qorn::test::bytes_at;
using qorn::test::changed_offsets;
using qorn::test::fill;
using qorn::test::raw;
using qorn::test::Rec;
using qorn::test::snapshot;
using qorn::test::start_store;
using T = std::array<uint16_t, 4>;
using Bytes = std::vector<unsigned char>;

T tmp_timing() {
  T t{};
  qorn_shm_get_tmp_timing_values(&t[0], &t[1], &t[2], &t[3]);
  return t;
}

TEST(OutputTiming, SelectorWritesIndexAndTimingIntoTmpOnly) {
  start_store();
  qorn_shm_set_custom_timing_0(2048, 1080, 0, 2400);
  qorn_shm_set_custom_timing_1(1280, 720, 1, 5000);
  qorn_shm_set_output_timing(5);
  qorn_shm_set_timing_values(1, 2, 3, 4);
  const T kept{11, 12, 13, 14};  // what the tmp record held before
  struct Case {
    int index;
    uint16_t stored;
    T want;
  };
  const Case cases[] = {
      {0, 0, {2048, 1080, 0, 2400}},
      {1, 1, {1280, 720, 1, 5000}},
      {2, 2, {3840, 2160, 0, 6000}},
      {3, 3, {3840, 2160, 0, 5994}},
      {4, 4, {3840, 2160, 0, 5000}},
      {5, 5, {3840, 2160, 0, 3000}},
      {6, 6, {3840, 2160, 0, 2997}},
      {7, 7, {3840, 2160, 0, 2500}},
      {8, 8, {1920, 1080, 0, 6000}},
      {9, 9, {1920, 1080, 0, 5994}},
      {10, 10, {1920, 1080, 0, 5000}},
      {11, 11, {1920, 1080, 0, 3000}},
      {12, 12, {1920, 1080, 0, 2997}},
      {13, 13, {1920, 1080, 0, 2500}},
      {14, 14, {1920, 1080, 1, 5994}},
      {15, 15, {1920, 1080, 1, 5000}},
      {16, 16, {1280, 720, 0, 6000}},
      {17, 17, {1280, 720, 0, 5994}},
      {18, 18, {1280, 720, 0, 5000}},
      {19, 19, {1280, 720, 0, 3000}},
      {20, 20, {1280, 720, 0, 2997}},
      {21, 21, {1280, 720, 0, 2500}},
      {22, 22, {640, 480, 0, 6000}},
      {23, 23, kept},
      {200, 200, kept},
      {255, 255, kept},
      {265, 9, {1920, 1080, 0, 5994}},  // only the low 8 bits count
      {-247, 9, {1920, 1080, 0, 5994}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    fill(Rec::tmp, 0xA5);
    const unsigned char kept_bytes[8] = {11, 0, 12, 0, 13, 0, 14, 0};
    std::memcpy(raw(Rec::tmp) + 1179, kept_bytes, 8);
    const auto tmp_before = snapshot(Rec::tmp);
    const auto lm_before = snapshot(Rec::last_memory);
    qorn_shm_set_tmp_output_timing(c.index);
    EXPECT_EQ(bytes_at(Rec::tmp, 1175, 2), (Bytes{static_cast<unsigned char>(c.stored), 0}));
    EXPECT_EQ(qorn_shm_get_tmp_output_timing(), c.stored);
    EXPECT_EQ(tmp_timing(), c.want);
    for (std::size_t off : changed_offsets(Rec::tmp, tmp_before)) {
      EXPECT_TRUE((off >= 1175 && off < 1177) || (off >= 1179 && off < 1187)) << "stray write at " << off;
    }
    EXPECT_EQ(snapshot(Rec::last_memory), lm_before);
  }
  // Index 9 in raw bytes.
  qorn_shm_set_tmp_output_timing(9);
  EXPECT_EQ(bytes_at(Rec::tmp, 1179, 8), (Bytes{0x80, 0x07, 0x38, 0x04, 0x00, 0x00, 0x6A, 0x17}));
}

// Every row of the stream profiles, then two rows past the table.
TEST(OutputTiming, StreamProfileLookup) {
  start_store();
  struct Case {
    int profile;
    T want;  // width, height, fps, and the untouched sentinel
  };
  const T untouched{7, 8, 9, 0};
  const Case cases[] = {
      {0, {1920, 1080, 30, 0}}, {1, {1920, 1080, 25, 0}}, {2, {1280, 720, 60, 0}}, {3, {1280, 720, 50, 0}},
      {4, {1280, 720, 30, 0}},  {5, {1280, 720, 25, 0}},  {6, {640, 360, 60, 0}},  {7, {640, 360, 50, 0}},
      {8, {640, 360, 30, 0}},   {9, {640, 360, 25, 0}},   {10, untouched},         {255, untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    qorn_shm_set_stream_profile(c.profile);
    T got = untouched;
    qorn_shm_get_stream_profile_format(&got[0], &got[1], &got[2]);
    EXPECT_EQ(got, c.want);
  }
}

// One process selects index 0 in a loop while another changes last memory and
// reads tmp: nobody deadlocks, and a copied timing is never half old, half new.
TEST(OutputTiming, SelectorLockOrderHoldsUnderContention) {
  QORN_REQUIRE_FORK();
  start_store();
  qorn_shm_set_custom_timing_0(1, 1, 1, 1);
  // Both children read the tmp timing from their first step on: it starts as
  // custom timing 0, whatever an earlier test of this process left there.
  qorn_shm_set_tmp_output_timing(0);
  const auto run_for = 400ms;
  auto until = [&](auto deadline) { return std::chrono::steady_clock::now() < deadline; };

  pid_t selector = fork();
  if (selector == 0) {
    auto deadline = std::chrono::steady_clock::now() + run_for;
    while (until(deadline)) {
      qorn_shm_set_tmp_output_timing(0);
      T t = tmp_timing();
      if (!(t[0] == t[1] && t[1] == t[2] && t[2] == t[3])) _exit(1);
    }
    _exit(0);
  }
  pid_t writer = fork();
  if (writer == 0) {
    auto deadline = std::chrono::steady_clock::now() + run_for;
    for (int i = 0; until(deadline); ++i) {
      int v = 1 + (i & 1);
      qorn_shm_set_custom_timing_0(v, v, v, v);
      qorn_shm_set_picture_type(v);
      T t = tmp_timing();
      if (!(t[0] == t[1] && t[1] == t[2] && t[2] == t[3])) _exit(1);
      (void)qorn_shm_get_tmp_output_timing();
    }
    _exit(0);
  }
  for (pid_t pid : {selector, writer}) {
    int status = qorn::test::wait_bounded(pid, 10s);
    ASSERT_NE(status, -1) << "deadlock";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "torn timing seen";
  }
}

}  // namespace

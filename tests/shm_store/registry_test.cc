/*
 * Runs the segment table and the create, attach, read, write, detach and remove calls against real
 * System V shared memory. Results are checked from up to three sides: the return value, the table
 * row, and what the kernel reports for the key. Keys are system-wide, and the fixture removes
 * whatever segment lies under each key in the table before a test begins. These tests therefore
 * must not run beside another process that uses the same keys, nor in parallel with each other.
 */
#include <gtest/gtest.h>
#include <qorn/shm_store.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

constexpr std::uint32_t kThreads = 0x23022001u;  // a row whose size its creator chooses

// Returns a reference into the live table, so tests can plant values in a row as well as read it.
ShmSegmentEntry& row_of(std::uint32_t key) {
  for (auto& r : shm_segment_table) {
    if (r.key == key) return r;
  }
  throw std::logic_error("no row");
}

// Size of the segment behind a key as the system sees it, or -1 when none.
long system_size(std::uint32_t key) {
  // With size 0 and no IPC_CREAT this is a pure lookup: it creates nothing and cannot fail because
  // of the segment's size.
  int id = ::shmget(static_cast<key_t>(key), 0, 0);
  if (id < 0) return -1;
  shmid_ds ds{};
  if (::shmctl(id, IPC_STAT, &ds) != 0) return -1;
  return static_cast<long>(ds.shm_segsz);
}

// The rows as the process started with them. The table is constant
// initialised, so this copy, made while the program starts, holds them
// whatever the tests do later.
const std::vector<ShmSegmentEntry> kRowsAtStart(std::begin(shm_segment_table), std::end(shm_segment_table));

// Every test starts as a fresh process does: no row attached or holding an
// id, and no segment under any of the keys.
class ShmRegistry : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kRowsAtStart.size(), std::size(shm_segment_table));
    for (std::size_t i = 0; i < kRowsAtStart.size(); ++i) {
      ShmSegmentEntry& row = shm_segment_table[i];
      // Must come before the row is overwritten below, because the mapping's address is taken from
      // the row.
      if (row.attached) ::shmdt(row.address);
      // Looked up by key rather than by the row's id, since some tests create segments with shmget
      // directly and the row may never have learned of them.
      const int id = ::shmget(static_cast<key_t>(row.key), 0, 0);
      if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
      row = kRowsAtStart[i];
    }
  }
};

TEST_F(ShmRegistry, TableHoldsTheDevicesThirteenRows) {
  const std::array<std::pair<std::uint32_t, const char*>, QORN_SHM_SEGMENT_COUNT> want{{
      {0x23021701u, "Quoron SHM message queue"},
      {0x23022001u, "Quoron SHM threads"},
      {0x23022201u, "Quoron SHM last memory"},
      {0x23022401u, "Quoron SHM tmp new setting"},
      {0x23022801u, "Quoron SHM preset list"},
      {0x23022a01u, "Quoron SHM source list"},
      {0x23022c01u, "Quoron SHM source index list"},
      {0x23022e01u, "Quoron SHM source manual data"},
      {0x23042801u, "Quoron SHM sync data"},
      {0x23042802u, "Quoron SHM sync data list"},
      {0x23050900u, "Quoron SHM system status"},
      {0x23052600u, "Quoron UVC camera handle"},
      {0x23060600u, "Quoron picture handle"},
  }};
  // Fatal on a mismatch, because the loop indexes both containers by the same i.
  ASSERT_EQ(kRowsAtStart.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& r = kRowsAtStart[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.key, want[i].first);
    EXPECT_STREQ(r.name, want[i].second);
    EXPECT_EQ(shm_segment_table[i].key, want[i].first);
    EXPECT_STREQ(shm_segment_table[i].name, want[i].second);
    EXPECT_EQ(r.shm_id, -1);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.attached, 0);
    EXPECT_EQ(r.address, nullptr);
  }
}

TEST_F(ShmRegistry, CreateRoundsTheSizeUpToFour) {
  struct Case {
    std::uint32_t key, size, rounded;
  };
  // Each case has its own key, so every create makes a new segment instead of meeting one sized by
  // an earlier case. For example, 6742 is 4 * 1685 + 2 and goes up to 4 * 1686 = 6744, while 320
  // is already a multiple of four and stays.
  const Case cases[] = {
      {QORN_SHM_KEY_LAST_MEMORY, 6742, 6744},
      {QORN_SHM_KEY_TMP_NEW_SETTING, 6019, 6020},
      {QORN_SHM_KEY_SYSTEM_STATUS, 320, 320},
      {QORN_SHM_KEY_MESSAGE_QUEUE, 72, 72},
      {0x23022801u, 1, 4},
      {0x23022a01u, 5, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    void* addr = nullptr;
    ASSERT_EQ(qorn_shm_create(c.key, c.size, &addr), 1);
    EXPECT_NE(addr, nullptr);
    EXPECT_EQ(row_of(c.key).size, c.rounded);
    EXPECT_EQ(row_of(c.key).attached, 1);
    EXPECT_EQ(row_of(c.key).address, addr);
    EXPECT_EQ(system_size(c.key), static_cast<long>(c.rounded));
  }
}

TEST_F(ShmRegistry, CreateOfSizeZeroOrWrappingSizeFailsWithoutSegment) {
  // 0xFFFFFFFD is the smallest size whose rounding leaves 32 bits: the next multiple of four is
  // 0x100000000, which wraps to 0. Both cases thus end as size 0.
  for (std::uint32_t size : {0u, 0xFFFFFFFDu}) {
    SCOPED_TRACE(size);
    // A planted value, so that the 0 expected below shows that the failing call itself wrote the
    // size.
    row_of(kThreads).size = 99;
    // A non-null marker shows that a failed create leaves the caller's pointer alone; null could
    // not be told from a pointer that was cleared.
    void* addr = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(qorn_shm_create(kThreads, size, &addr), 0);
    EXPECT_EQ(row_of(kThreads).size, 0u);
    EXPECT_EQ(row_of(kThreads).shm_id, -1);
    EXPECT_EQ(addr, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(system_size(kThreads), -1);
  }
}

TEST_F(ShmRegistry, CreateOpensAnExistingSegmentUnlessItIsTooSmall) {
  // Larger segment under the key: opened, and its contents are shared.
  int big = ::shmget(static_cast<key_t>(kThreads), 8192, IPC_CREAT | 0666);
  ASSERT_GE(big, 0);
  auto* raw = static_cast<unsigned char*>(::shmat(big, nullptr, 0));
  // Written through a separate mapping before the create, so finding it through addr proves that
  // both map the same memory and that opening did not clear it.
  raw[10] = 0x5A;
  void* addr = nullptr;
  ASSERT_EQ(qorn_shm_create(kThreads, 320, &addr), 1);
  EXPECT_EQ(row_of(kThreads).shm_id, big);
  EXPECT_EQ(static_cast<unsigned char*>(addr)[10], 0x5A);
  ::shmdt(raw);

  // Smaller segment under the key: refused, the row records no id.
  int small = ::shmget(static_cast<key_t>(QORN_SHM_KEY_LAST_MEMORY), 100, IPC_CREAT | 0666);
  ASSERT_GE(small, 0);
  addr = nullptr;
  // The request rounds to 6744 bytes, and shmget refuses a size larger than that of the existing
  // 100-byte segment.
  EXPECT_EQ(qorn_shm_create(QORN_SHM_KEY_LAST_MEMORY, 6742, &addr), 0);
  EXPECT_EQ(addr, nullptr);
  EXPECT_EQ(row_of(QORN_SHM_KEY_LAST_MEMORY).shm_id, -1);
  EXPECT_EQ(row_of(QORN_SHM_KEY_LAST_MEMORY).attached, 0);
}

TEST_F(ShmRegistry, SecondCreateAttachesAgainAtANewAddress) {
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(qorn_shm_create(kThreads, 64, &first), 1);
  ASSERT_EQ(qorn_shm_create(kThreads, 64, &second), 1);
  // The first mapping is still in place, so the second gets a different address range; the row
  // remembers only the newer one.
  EXPECT_NE(first, second);
  EXPECT_EQ(row_of(kThreads).address, second);
  static_cast<unsigned char*>(first)[0] = 7;  // the earlier mapping stays valid
  EXPECT_EQ(static_cast<unsigned char*>(second)[0], 7);
}

TEST_F(ShmRegistry, UnknownKeyFailsEveryOperationAndChangesNoRow) {
  std::vector<unsigned char> before(sizeof shm_segment_table);
  // Comparing raw bytes covers every field of every row at once.
  std::memcpy(before.data(), shm_segment_table, before.size());
  constexpr std::uint32_t unknown = 0x12345678u;
  void* addr = nullptr;
  unsigned char buf[4] = {};
  EXPECT_EQ(qorn_shm_create(unknown, 64, &addr), 0);
  EXPECT_EQ(qorn_shm_attach(unknown, &addr), 0);
  EXPECT_EQ(qorn_shm_write(unknown, 0, buf, 4), 0);
  EXPECT_EQ(qorn_shm_read(unknown, 0, buf, 4), 0);
  EXPECT_EQ(qorn_shm_detach(unknown), 0);
  EXPECT_EQ(qorn_shm_remove(unknown), 0);
  EXPECT_EQ(addr, nullptr);
  EXPECT_EQ(std::memcmp(before.data(), shm_segment_table, before.size()), 0);
  EXPECT_EQ(system_size(unknown), -1);
}

TEST_F(ShmRegistry, AttachFindsOnlyExistingSegmentsAndReusesItsRow) {
  void* addr = nullptr;
  EXPECT_EQ(qorn_shm_attach(kThreads, &addr), 0);  // nothing to find, nothing created
  EXPECT_EQ(system_size(kThreads), -1);

  int id = ::shmget(static_cast<key_t>(kThreads), 128, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  ASSERT_EQ(qorn_shm_attach(kThreads, &addr), 1);
  EXPECT_EQ(row_of(kThreads).shm_id, id);
  // Attach does not take the size from the 128-byte segment; the row keeps what it had, here the
  // initial 0.
  EXPECT_EQ(row_of(kThreads).size, 0u);

  // Already attached: same address, the row is not touched.
  row_of(kThreads).shm_id = 4242;  // would fail any system call on the row
  void* again = nullptr;
  EXPECT_EQ(qorn_shm_attach(kThreads, &again), 1);
  EXPECT_EQ(again, addr);
  row_of(kThreads).shm_id = id;
}

TEST_F(ShmRegistry, ReadWriteBoundsAreTheRecordedSize) {
  void* addr = nullptr;
  ASSERT_EQ(qorn_shm_create(kThreads, 6, &addr), 1);  // recorded size 8
  const unsigned char data[4] = {1, 2, 3, 4};
  unsigned char back[4] = {};
  struct Case {
    std::uint32_t offset, length;
    int want;
  };
  // An access passes when offset plus length is at most 8, even with length 0 at offset 8, whereas
  // 5 + 4 = 9 fails and so does offset 9 with nothing to copy. In the last two cases the 32-bit
  // sum wraps to 1, so a plain check of that sum would let them through.
  const Case cases[] = {
      {0, 8, 1}, {4, 4, 1}, {8, 0, 1}, {5, 4, 0}, {9, 0, 0}, {0xFFFFFFFFu, 2, 0}, {2, 0xFFFFFFFFu, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    // Capped at 8 bytes because the huge lengths must be refused before any byte is copied.
    std::vector<unsigned char> src(std::min<std::uint32_t>(c.length, 8), 0xEE);
    std::vector<unsigned char> dst(std::min<std::uint32_t>(c.length, 8), 0);
    EXPECT_EQ(qorn_shm_write(kThreads, c.offset, src.data(), c.length), c.want);
    EXPECT_EQ(qorn_shm_read(kThreads, c.offset, dst.data(), c.length), c.want);
  }
  ASSERT_EQ(qorn_shm_write(kThreads, 4, data, 4), 1);
  ASSERT_EQ(qorn_shm_read(kThreads, 4, back, 4), 1);
  EXPECT_EQ(std::memcmp(back, data, 4), 0);
  // Offset 4 plus index 3 is byte 7, the last one in bounds, read here directly through the
  // mapping.
  EXPECT_EQ(static_cast<unsigned char*>(addr)[7], 4);
}

TEST_F(ShmRegistry, DetachTwiceAndAccessAfterDetachFail) {
  void* addr = nullptr;
  unsigned char b = 1;
  EXPECT_EQ(qorn_shm_detach(kThreads), 0);  // never had an id
  ASSERT_EQ(qorn_shm_create(kThreads, 16, &addr), 1);
  int id = row_of(kThreads).shm_id;
  EXPECT_EQ(qorn_shm_detach(kThreads), 1);
  EXPECT_EQ(row_of(kThreads).attached, 0);
  // Detach clears the attached flag but keeps id and address, so a non-null address in a row does
  // not mean it is mapped.
  EXPECT_EQ(row_of(kThreads).shm_id, id);
  EXPECT_EQ(row_of(kThreads).address, addr);
  EXPECT_EQ(qorn_shm_detach(kThreads), 0);
  EXPECT_EQ(qorn_shm_write(kThreads, 0, &b, 1), 0);
  EXPECT_EQ(qorn_shm_read(kThreads, 0, &b, 1), 0);
  // A later attach gets the segment back with the recorded size.
  void* again = nullptr;
  EXPECT_EQ(qorn_shm_attach(kThreads, &again), 1);
  // Byte 15 is the last of 16, so this passes only if the size survived the detach.
  EXPECT_EQ(qorn_shm_write(kThreads, 15, &b, 1), 1);
}

TEST_F(ShmRegistry, RemovedSegmentStaysUsableUntilDetached) {
  void* addr = nullptr;
  EXPECT_EQ(qorn_shm_remove(kThreads), 0);  // no id yet
  ASSERT_EQ(qorn_shm_create(kThreads, 16, &addr), 1);
  // Removal only marks the segment; the kernel frees its memory once the last mapping is gone.
  EXPECT_EQ(qorn_shm_remove(kThreads), 1);
  EXPECT_EQ(system_size(kThreads), -1);  // the key no longer names it
  const unsigned char in[3] = {9, 8, 7};
  unsigned char out[3] = {};
  EXPECT_EQ(qorn_shm_write(kThreads, 13, in, 3), 1);
  EXPECT_EQ(qorn_shm_read(kThreads, 13, out, 3), 1);
  EXPECT_EQ(std::memcmp(in, out, 3), 0);
  // The flag has to stay set, since the fixture relies on it to detach this mapping before the
  // next test.
  EXPECT_EQ(row_of(kThreads).attached, 1);
}

}  // namespace

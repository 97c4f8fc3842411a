// Store start-up: attaching the three records, the start-up line, the two log
// semaphores, and the set-up process's lock initialisation and reset values.
#include <gtest/gtest.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "store_test_util.h"

namespace {

using qorn::test::changed_offsets;
using qorn::test::raw;
using qorn::test::Rec;
using qorn::test::snapshot;

const std::string kCreateFailed = "[qorn_shm_init] Create share memory failed\n";
const std::string kLockFailed = "[qorn_shm_init0] Create last memory mutex lock failed\n";

// A segment already under the key, as another process could have left it.
unsigned char* precreate(std::uint32_t key, std::size_t size) {
  int id = ::shmget(static_cast<key_t>(key), size, IPC_CREAT | 0666);
  if (id < 0) return nullptr;
  void* p = ::shmat(id, nullptr, 0);
  return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<unsigned char*>(p);
}

int sem_value(int id) { return ::semctl(id, 0, GETVAL); }

// Each test starts from no store at all, also when the binary runs whole.
class StoreStartup : public qorn::test::FreshStore {};

TEST_F(StoreStartup, FreshStoreReadsZeroAndTheStartupLineShowsStatusWord1) {
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  EXPECT_EQ(qorn_shm_init(), 1);
  EXPECT_EQ(captured_err.take(), "[g_pQuoronSystemStatus] memory create... =0\n");
  for (Rec r : {Rec::status, Rec::last_memory, Rec::tmp}) {
    ASSERT_NE(raw(r), nullptr);
    const std::vector<unsigned char> zeros(qorn::test::raw_size(r), 0);
    EXPECT_EQ(snapshot(r), zeros);
  }
  EXPECT_EQ(qorn_shm_get_update_state(), 0);
  EXPECT_EQ(qorn_shm_get_status_word1(), 0);
  EXPECT_EQ(qorn_shm_get_picture_type(), 0);
  EXPECT_EQ(qorn_shm_get_tmp_output_timing(), 0);
  EXPECT_GE(dbglog_sem_id, 0);
  EXPECT_GE(evtlog_sem_id, 0);
  EXPECT_EQ(sem_value(dbglog_sem_id), 1);
  EXPECT_EQ(sem_value(evtlog_sem_id), 1);

  // A later process sees what an earlier one left, read without the lock.
  raw(Rec::status)[72] = 0xC7;  // -12345 little-endian
  raw(Rec::status)[73] = 0xCF;
  raw(Rec::status)[74] = 0xFF;
  raw(Rec::status)[75] = 0xFF;
  EXPECT_EQ(qorn::test::capture_stderr([] { EXPECT_EQ(qorn_shm_init(), 1); }),
            "[g_pQuoronSystemStatus] memory create... =-12345\n");
}

TEST_F(StoreStartup, UncreatableLastMemoryIsReportedOnceAndTheRestIsSetUp) {
  ASSERT_NE(precreate(QORN_SHM_KEY_LAST_MEMORY, 100), nullptr);  // too small for the record
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  EXPECT_EQ(qorn_shm_init(), 0);
  EXPECT_EQ(captured_err.take(), kCreateFailed + "[g_pQuoronSystemStatus] memory create... =0\n");
  EXPECT_EQ(g_pQuoronLastMemory, nullptr);
  EXPECT_NE(g_pQuoronTmpNewSetting, nullptr);
  EXPECT_NE(g_pQuoronSystemStatus, nullptr);
  EXPECT_GE(dbglog_sem_id, 0);
  EXPECT_GE(evtlog_sem_id, 0);
  EXPECT_NE(dbglog_sem_id, evtlog_sem_id);
  // The store without last memory still serves the other records.
  qorn_shm_set_picture_type(2);
  EXPECT_EQ(qorn_shm_get_picture_type(), 0);
  qorn_shm_set_update_request();
  EXPECT_EQ(qorn_shm_get_update_state(), 1);
}

TEST_F(StoreStartup, SetupResetsExactlyItsFourValues) {
  unsigned char* status = precreate(QORN_SHM_KEY_SYSTEM_STATUS, 320);
  ASSERT_NE(status, nullptr);
  std::memset(status, 0xA5, 320);
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  ASSERT_EQ(qorn_shm_init0(), 1);
  EXPECT_EQ(captured_err.take(), "[g_pQuoronSystemStatus] memory create... =-1515870811\n");

  std::vector<unsigned char> before(320, 0xA5);
  const std::vector<std::size_t> want_changed{1, 280, 281, 282, 283, 304, 305, 306, 307, 308, 309, 310, 311};
  EXPECT_EQ(changed_offsets(Rec::status, before), want_changed);
  EXPECT_EQ(qorn_shm_get_status_byte1(), 0);
  EXPECT_EQ(qorn_shm_get_status_word4(), 3);
  EXPECT_EQ(qorn_shm_get_status_word5(), 1);
  EXPECT_EQ(std::memcmp(raw(Rec::status) + 280, "\0\0\0\0", 4), 0);
  EXPECT_EQ(qorn_shm_get_update_state(), 0xA5);  // not reset

  // The three locks work: each accessor takes and releases its own.
  qorn_shm_set_picture_type(2);
  qorn_shm_set_tmp_output_timing(9);
  qorn_shm_set_status_byte2(7);
  EXPECT_EQ(qorn_shm_get_picture_type(), 2);
  EXPECT_EQ(qorn_shm_get_tmp_output_timing(), 9);
  EXPECT_EQ(qorn_shm_get_status_byte2(), 7);
}

TEST_F(StoreStartup, SetupWithoutStatusRecordReportsAndResetsNothing) {
  ASSERT_NE(precreate(QORN_SHM_KEY_SYSTEM_STATUS, 100), nullptr);
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  EXPECT_EQ(qorn_shm_init0(), 0);
  EXPECT_EQ(captured_err.take(), kCreateFailed + kLockFailed);
  EXPECT_EQ(g_pQuoronSystemStatus, nullptr);
  // Last memory is attached but has no lock to take: its accessors still work.
  qorn_shm_set_picture_enable(1);
  EXPECT_EQ(qorn_shm_get_picture_enable(), 1);
}

}  // namespace

#include <gtest/gtest.h>
#include <qorn/Qlib_mq.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mq_table.h"
#include "test_support.h"

namespace {

constexpr int kPictureKey = 0x55022001;
constexpr int kOtherKey = 0x55022002;

// A process-local table of its own, for cases the shared one cannot show
// (duplicate rows, rows without a queue).
struct LocalTable {
  alignas(8) std::array<unsigned char, qorn::mq::kTableSize> bytes{};
  void row(std::uint32_t i, std::uint32_t key, std::int32_t id) {
    qorn::mq::set_row_key(bytes.data(), i, key);
    qorn::mq::set_row_id(bytes.data(), i, id);
  }
  MqTableEntry* get() { return reinterpret_cast<MqTableEntry*>(bytes.data()); }
};

struct QueueStat {
  unsigned long messages;
  unsigned long bytes;
};

QueueStat stat_queue(int key) {
  int id = ::msgget(key, 0);
  struct msqid_ds ds {};
  if (id < 0 || ::msgctl(id, IPC_STAT, &ds) != 0) return {~0ul, ~0ul};
  return {static_cast<unsigned long>(ds.msg_qnum), static_cast<unsigned long>(ds.msg_cbytes)};
}

// Puts a raw message of any size straight on the queue, past the layer.
void put_raw(int key, long type, std::size_t length) {
  std::vector<unsigned char> buf(sizeof(long) + length, 0x5A);
  std::memcpy(buf.data(), &type, sizeof type);
  ASSERT_EQ(0, ::msgsnd(::msgget(key, 0), buf.data(), length, IPC_NOWAIT));
}

// Starts the layer the way the set-up process does, with all output kept
// out of the test's own streams.
void start_layer() {
  qorn::test::StreamCapture captured_out(STDOUT_FILENO);
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  int rc = qorn_mq_init(1);
  captured_out.take();
  captured_err.take();
  ASSERT_EQ(rc, 1);
}

// Reads the shared table straight from its segment.
std::array<unsigned char, qorn::mq::kTableSize> shared_table() {
  std::array<unsigned char, qorn::mq::kTableSize> out{};
  int id = ::shmget(qorn::mq::kTableShmKey, 0, 0);
  void* p = id >= 0 ? ::shmat(id, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
  if (p != reinterpret_cast<void*>(-1)) {
    std::memcpy(out.data(), p, out.size());
    ::shmdt(p);
  }
  return out;
}

// Every test starts with none of the nine queues and no table segment, as
// on a device that has just started, and leaves the layer pointing at no
// table of its own stack frame.
class FreshQueues : public testing::Test {
 protected:
  void SetUp() override {
    for (std::uint32_t row = 0; row < qorn::mq::kTableRows; ++row) {
      const int id = ::msgget(static_cast<key_t>(qorn::mq::kFirstQueueKey + row), 0);
      if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
    }
    const int shm = ::shmget(qorn::mq::kTableShmKey, 0, 0);
    if (shm >= 0) ::shmctl(shm, IPC_RMID, nullptr);
  }
  void TearDown() override {
    static LocalTable no_rows;
    qorn_mq_set_table(no_rows.get(), 0);
  }
};
class MqInit : public FreshQueues {};
class MqSend : public FreshQueues {};
class MqRecv : public FreshQueues {};
class MqTable : public FreshQueues {};

TEST_F(MqInit, WithFlagFillsTableAndCreatesNineQueues) {
  qorn::test::StreamCapture captured_out(STDOUT_FILENO);
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  int rc = qorn_mq_init(1);
  std::string out = captured_out.take();
  std::string err = captured_err.take();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "[qorn_mq_init:17]\n");
  auto table = shared_table();
  for (std::uint32_t row = 0; row < 9; ++row) {
    SCOPED_TRACE(row);
    std::uint32_t key = 0x55022001u + row;
    EXPECT_EQ(qorn::mq::row_key(table.data(), row), key);
    int id = ::msgget(static_cast<key_t>(key), 0);
    EXPECT_NE(id, -1);
    EXPECT_EQ(qorn::mq::row_id(table.data(), row), id);
    struct msqid_ds ds {};
    ASSERT_EQ(0, ::msgctl(id, IPC_STAT, &ds));
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0644u);
  }
}

TEST_F(MqInit, WithoutFlagOnFreshTablePrintsNineCreationFailures) {
  qorn::test::StreamCapture captured_out(STDOUT_FILENO);
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  int rc = qorn_mq_init(0);
  std::string out = captured_out.take();
  std::string err = captured_err.take();
  EXPECT_EQ(rc, 0);
  std::string want;
  for (int i = 1; i <= 9; ++i) want += "Quoron Msg creae fail:5502200" + std::to_string(i) + "\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(err, "");
  EXPECT_EQ(::msgget(kPictureKey, 0), -1);  // nothing created
  char text[MQ_MSG_MAX] = {};
  EXPECT_EQ(qorn_mq_send(kPictureKey, 16, text, sizeof text, __FILE__, __LINE__), 0);
}

// A table segment that exists with a smaller size cannot be attached: the
// layer reports it and stays without a table.
TEST_F(MqInit, TableSegmentUnavailableLeavesLayerWithoutTable) {
  ASSERT_NE(-1, ::shmget(qorn::mq::kTableShmKey, 8, IPC_CREAT | IPC_EXCL | 0666));
  qorn::test::StreamCapture captured_out(STDOUT_FILENO);
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  int rc = qorn_mq_init(1);
  std::string out = captured_out.take();
  std::string err = captured_err.take();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, "[src/Qlib_mq:13] Create share memory fail\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(::msgget(kPictureKey, 0), -1);
}

// A second process that starts without the flag finds the table that the
// set-up process filled, and the two talk over the same queue.
TEST_F(MqInit, WithoutFlagUsesTableLeftByAnotherProcess) {
  QORN_REQUIRE_FORK();
  ASSERT_EQ(0, qorn::test::run_child([] {
                 start_layer();
                 return 0;
               }).status);
  qorn::test::StreamCapture captured_out(STDOUT_FILENO);
  int rc = qorn_mq_init(0);
  std::string out = captured_out.take();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "");
  ASSERT_EQ(0, qorn::test::run_child([] {
                 qorn::test::StreamCapture captured_out(STDOUT_FILENO);
                 qorn_mq_init(0);
                 captured_out.take();
                 const char text[3] = {'a', 'b', 'c'};
                 return qorn_mq_send(kPictureKey, 16, text, 3, __FILE__, __LINE__) == 1 ? 0 : 1;
               }).status);
  char got[3] = {};
  EXPECT_EQ(qorn_mq_recv_nowait(kPictureKey, 16, got, 3), 1);
  EXPECT_EQ(std::string(got, 3), "abc");
}

TEST_F(MqSend, RefusesBadTypeSizeAndKey) {
  start_layer();
  struct Case {
    const char* name;
    int key;
    int type;
    unsigned length;
    int want;
    std::string want_out;
    unsigned long queued_bytes;
  };
  const Case cases[] = {
      {"full size", kPictureKey, 16, 288, 1, "", 288},
      {"empty text", kPictureKey, 16, 0, 1, "", 0},
      {"one byte too many", kPictureKey, 16, 289, 0,
       "Error:Msg Debug input Msssage size if grater than define(289>288)\n", 0},
      {"type 0", kPictureKey, 0, 10, 0, "", 0},
      {"negative type", kPictureKey, -3, 10, 0, "", 0},
      {"key in no row", 0x55022010, 16, 10, 0, "", 0},
  };
  std::vector<unsigned char> text(400, 0x11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qorn::test::StreamCapture captured_out(STDOUT_FILENO);
    int rc = qorn_mq_send(c.key, c.type, text.data(), c.length, __FILE__, __LINE__);
    EXPECT_EQ(captured_out.take(), c.want_out);
    EXPECT_EQ(rc, c.want);
    QueueStat st = stat_queue(kPictureKey);
    EXPECT_EQ(st.messages, c.want ? 1u : 0u);
    EXPECT_EQ(st.bytes, c.queued_bytes);
    char drain[MQ_MSG_MAX];
    if (c.want) {
      EXPECT_EQ(qorn_mq_recv_nowait(kPictureKey, c.type, drain, c.length), 1);
    }
  }
}

TEST_F(MqRecv, TakesOnlyMessagesOfExactLength) {
  start_layer();
  std::array<unsigned char, MQ_MSG_MAX + 16> buf;

  // Exact length: handed over.
  std::array<unsigned char, MQ_MSG_MAX> sent;
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(qorn_mq_send(kPictureKey, 46, sent.data(), MQ_MSG_MAX, __FILE__, __LINE__), 1);
  buf.fill(0xEE);
  EXPECT_EQ(qorn_mq_recv(kPictureKey, 46, buf.data(), MQ_MSG_MAX, __FILE__, __LINE__), 1);
  EXPECT_EQ(0, std::memcmp(buf.data(), sent.data(), MQ_MSG_MAX));
  EXPECT_EQ(buf[MQ_MSG_MAX], 0xEE);

  // Shorter: taken off the queue and dropped, the buffer untouched.
  put_raw(kPictureKey, 46, 100);
  buf.fill(0xEE);
  EXPECT_EQ(qorn_mq_recv(kPictureKey, 46, buf.data(), MQ_MSG_MAX, __FILE__, __LINE__), 0);
  EXPECT_EQ(stat_queue(kPictureKey).messages, 0u);
  EXPECT_EQ(buf[0], 0xEE);

  // Longer: left in place, and the blocking receive returns at once.
  put_raw(kPictureKey, 46, 300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qorn_mq_recv(kPictureKey, 46, buf.data(), MQ_MSG_MAX, __FILE__, __LINE__), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  QueueStat st = stat_queue(kPictureKey);
  EXPECT_EQ(st.messages, 1u);
  EXPECT_EQ(st.bytes, 300u);
  EXPECT_EQ(buf[0], 0xEE);
}

// Asking for more than the layer's buffer holds is refused before any
// message is touched, so nothing lands past the caller's 288 bytes.
TEST_F(MqRecv, RefusesLengthAboveMaximum) {
  start_layer();
  put_raw(kPictureKey, 46, 289);
  put_raw(kPictureKey, 47, 1000);
  std::array<unsigned char, 2048> buf;
  buf.fill(0xEE);
  for (unsigned length : {289u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(qorn_mq_recv(kPictureKey, 0, buf.data(), length, __FILE__, __LINE__), 0);
    EXPECT_EQ(qorn_mq_recv_nowait(kPictureKey, 0, buf.data(), length), 0);
  }
  EXPECT_EQ(stat_queue(kPictureKey).messages, 2u);
  for (unsigned char b : buf) ASSERT_EQ(b, 0xEE);
}

TEST_F(MqRecv, SelectsByTypeAsTheKernelDoes) {
  start_layer();
  const char a = 'a', b = 'b', c = 'c';
  ASSERT_EQ(qorn_mq_send(kPictureKey, 16, &a, 1, __FILE__, __LINE__), 1);
  ASSERT_EQ(qorn_mq_send(kPictureKey, 46, &b, 1, __FILE__, __LINE__), 1);
  ASSERT_EQ(qorn_mq_send(kPictureKey, 5, &c, 1, __FILE__, __LINE__), 1);
  struct Case {
    int type;
    int want;
    char got;
  };
  // 46 first, then -20 (lowest type up to 20: 5), then any (16), then none.
  const Case cases[] = {{46, 1, 'b'}, {-20, 1, 'c'}, {46, 0, '-'}, {0, 1, 'a'}, {0, 0, '-'}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    char got = '-';
    EXPECT_EQ(qorn_mq_recv_nowait(kPictureKey, k.type, &got, 1), k.want);
    EXPECT_EQ(got, k.got);
  }
}

TEST_F(MqRecv, NowaitOnEmptyQueueGivesZeroAtOnce) {
  QORN_REQUIRE_FORK();
  start_layer();
  // In a child with a bound: a receive that waits is killed there.
  const auto run = qorn::test::run_child(
      [] {
        char buf[MQ_MSG_MAX];
        return qorn_mq_recv_nowait(kOtherKey, 46, buf, MQ_MSG_MAX) == 0 ? 0 : 1;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(run.status, 0) << "-1: still waiting after 5 s; 1: not 0";
}

TEST_F(MqRecv, BlockingReceiveWaitsForAnotherProcess) {
  QORN_REQUIRE_FORK();
  start_layer();
  const pid_t self = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // After the fork the parent's only blocking call is the receive: send
    // once it sleeps there, so the receive has to wait for the message.
    if (!qorn::test::wait_until_asleep(self, std::chrono::seconds(5))) ::_exit(2);
    char text[MQ_MSG_MAX] = {'o', 'k'};
    ::_exit(qorn_mq_send(kPictureKey, 46, text, MQ_MSG_MAX, __FILE__, __LINE__) == 1 ? 0 : 1);
  }
  char buf[MQ_MSG_MAX] = {};
  EXPECT_EQ(qorn_mq_recv(kPictureKey, 46, buf, MQ_MSG_MAX, __FILE__, __LINE__), 1);
  EXPECT_EQ(std::string(buf, 2), "ok");
  int status = qorn::test::wait_bounded(pid, std::chrono::seconds(10));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Rows with the same key are tried in order until one works.
TEST_F(MqTable, TriesEachMatchingRowInTurn) {
  start_layer();
  int real = ::msgget(kPictureKey, 0);
  LocalTable t;
  t.row(0, kPictureKey, -1);
  t.row(1, kPictureKey, real);
  qorn_mq_set_table(t.get(), 2);
  const char x = 'x';
  EXPECT_EQ(qorn_mq_send(kPictureKey, 16, &x, 1, __FILE__, __LINE__), 1);
  char got = 0;
  EXPECT_EQ(qorn_mq_recv_nowait(kPictureKey, 16, &got, 1), 1);
  EXPECT_EQ(got, 'x');

  // An oversized text is reported once per matching row.
  std::vector<char> big(300);
  qorn::test::StreamCapture captured_out(STDOUT_FILENO);
  EXPECT_EQ(qorn_mq_send(kPictureKey, 16, big.data(), 300, __FILE__, __LINE__), 0);
  const std::string line = "Error:Msg Debug input Msssage size if grater than define(300>288)\n";
  EXPECT_EQ(captured_out.take(), line + line);
}

TEST_F(MqTable, NullTableKeepsCurrentOne) {
  LocalTable t;
  t.row(0, kOtherKey, 0);
  qorn_mq_set_table(t.get(), 1);
  qorn_mq_set_table(nullptr, 5);
  EXPECT_EQ(qorn_mq_create(kOtherKey, __FILE__, __LINE__), 1);
  EXPECT_EQ(qorn::mq::row_id(t.bytes.data(), 0), ::msgget(kOtherKey, 0));
}

TEST_F(MqTable, OpenAndCreateRecordTheId) {
  LocalTable t;
  t.row(0, kPictureKey, 0);
  t.row(1, kOtherKey, 0);
  t.row(2, kOtherKey, 77);  // only the first matching row is touched
  qorn_mq_set_table(t.get(), 3);

  qorn::test::StreamCapture captured_out(STDOUT_FILENO);
  EXPECT_EQ(qorn_mq_open(kPictureKey), 0);  // no queue yet: nothing created
  EXPECT_EQ(captured_out.take(), "");
  EXPECT_EQ(qorn::mq::row_id(t.bytes.data(), 0), -1);
  EXPECT_EQ(::msgget(kPictureKey, 0), -1);

  EXPECT_EQ(qorn_mq_create(kOtherKey, __FILE__, __LINE__), 1);
  int id = ::msgget(kOtherKey, 0);
  EXPECT_EQ(qorn::mq::row_id(t.bytes.data(), 1), id);
  EXPECT_EQ(qorn::mq::row_id(t.bytes.data(), 2), 77);
  t.row(1, kOtherKey, 0);
  EXPECT_EQ(qorn_mq_open(kOtherKey), 1);
  EXPECT_EQ(qorn::mq::row_id(t.bytes.data(), 1), id);

  struct Case {
    int key;
    unsigned count;
    std::string want_out;
  };
  const Case cases[] = {
      {0x12345678, 3, "Quoron Msg creae fail:12345678\n"},  // key in no row
      {kOtherKey, 0, "Quoron Msg creae fail:55022002\n"},   // no rows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_out);
    qorn_mq_set_table(t.get(), c.count);
    qorn::test::StreamCapture captured_out(STDOUT_FILENO);
    EXPECT_EQ(qorn_mq_create(c.key, __FILE__, __LINE__), 0);
    EXPECT_EQ(qorn_mq_open(c.key), 0);
    EXPECT_EQ(captured_out.take(), c.want_out);
  }
}

// A process that never got a table. The layer cannot be put back to that
// state once a table is set, so the check runs in a fresh copy of this
// program, which runs only this test.
TEST_F(MqTable, WithoutTableEverythingFailsSilently) {
  constexpr const char* kFresh = "QORN_MQ_TEST_FRESH_PROCESS";
  if (std::getenv(kFresh) == nullptr) {
    QORN_REQUIRE_FORK();
    const std::string self = qorn::test::bin_path("Qlib_mq_test");
    const auto run = qorn::test::run_child([&] {
      ::setenv(kFresh, "1", 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=MqTable.WithoutTableEverythingFailsSilently",
              static_cast<char*>(nullptr));
      return 102;
    });
    const int rc = run.status;
    if (rc == 102 && qorn::test::under_emulator())
      GTEST_SKIP() << "a target program cannot be exec'd from qemu-user here (no binfmt_misc)";
    EXPECT_EQ(rc, 0) << "the check failed in a fresh process:\n" << run.out << run.err;
    return;
  }
  char buf[4] = {};
  qorn::test::StreamCapture captured_out(STDOUT_FILENO);
  EXPECT_EQ(qorn_mq_send(kPictureKey, 16, buf, 4, __FILE__, __LINE__), 0);
  EXPECT_EQ(qorn_mq_recv_nowait(kPictureKey, 16, buf, 4), 0);
  EXPECT_EQ(qorn_mq_open(kPictureKey), 0);
  EXPECT_EQ(qorn_mq_create(kPictureKey, __FILE__, __LINE__), 0);
  EXPECT_EQ(captured_out.take(), "");
}

}  // namespace

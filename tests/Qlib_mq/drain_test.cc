// qorn_mq_discard: what a drain takes, and that a sender who keeps the
// queue full cannot keep it draining.
//
// The flood is made exact here: this program's own msgrcv (below) puts a
// new answer on the flooded queue the moment one is taken, as a flooder
// that never lets the queue empty does at its fastest. Flooding processes
// only sometimes outpace a drain; this one always does, so a drain without
// its bound fails every run.
#include <gtest/gtest.h>
#include <qorn/Qlib_mq.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mq_table.h"
#include "test_support.h"

namespace {

// The flooded queue, the answers' type and how many more new answers the
// flood may still put; armed by a test only.
struct Flood {
  int queue = -1;
  long type = 0;
  int refills_left = 0;
};
Flood g_flood;

}  // namespace

// Every msgrcv of this program, the library's included, comes here. It is
// the kernel's receive; while a flood is armed, a message taken off the
// flooded queue is followed at once by a new one of the flood's type.
extern "C" ssize_t msgrcv(int id, void* msg, size_t size, long type, int flags) {
  const auto got = static_cast<ssize_t>(::syscall(SYS_msgrcv, id, msg, size, type, flags));
  if (got >= 0 && id == g_flood.queue && g_flood.refills_left > 0) {
    const int saved = errno;
    --g_flood.refills_left;
    long answer = g_flood.type;
    ::syscall(SYS_msgsnd, id, &answer, 0, IPC_NOWAIT);
    errno = saved;
  }
  return got;
}

namespace {

constexpr int kPictureKey = 0x55022001;
constexpr long kAnswerType = 46;
constexpr long kRequestType = 16;

unsigned long waiting(int id) {
  struct msqid_ds ds {};
  return ::msgctl(id, IPC_STAT, &ds) == 0 ? static_cast<unsigned long>(ds.msg_qnum) : ~0ul;
}

// Puts a message of any length straight on the queue, past the layer.
bool put_raw(int id, long type, std::size_t length) {
  std::vector<unsigned char> buf(sizeof(long) + length, 0x5A);
  std::memcpy(buf.data(), &type, sizeof type);
  return ::msgsnd(id, buf.data(), length, IPC_NOWAIT) == 0;
}

// The nine queues made afresh, with the layer started on them as the
// set-up process starts it.
class MqDiscard : public testing::Test {
 protected:
  void SetUp() override {
    for (std::uint32_t row = 0; row < qorn::mq::kTableRows; ++row) {
      const int id = ::msgget(static_cast<key_t>(qorn::mq::kFirstQueueKey + row), 0);
      if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
    }
    const int shm = ::shmget(qorn::mq::kTableShmKey, 0, 0);
    if (shm >= 0) ::shmctl(shm, IPC_RMID, nullptr);
    qorn::test::StreamCapture out(STDOUT_FILENO);
    qorn::test::StreamCapture err(STDERR_FILENO);
    const int rc = qorn_mq_init(1);
    out.take();
    err.take();
    ASSERT_EQ(1, rc);
    queue_ = ::msgget(kPictureKey, 0);
    ASSERT_NE(-1, queue_);
  }
  void TearDown() override { g_flood = {}; }

  int queue_ = -1;
};

// Every waiting message of the type goes, whatever its length (one longer
// than the layer's maximum too); other types stay, in their order.
TEST_F(MqDiscard, TakesEveryWaitingMessageOfTheTypeAndNoOther) {
  for (std::size_t length :
       {std::size_t{0}, std::size_t{3}, std::size_t{MQ_MSG_MAX}, std::size_t{MQ_MSG_MAX + 1}}) {
    ASSERT_TRUE(put_raw(queue_, kAnswerType, length));
    ASSERT_TRUE(put_raw(queue_, kRequestType, 1));
  }
  EXPECT_EQ(0, qorn_mq_discard(kPictureKey, 0));           // no type, nothing taken
  EXPECT_EQ(0, qorn_mq_discard(0x12345678, kAnswerType));  // a key the table lacks
  EXPECT_EQ(8ul, waiting(queue_));

  EXPECT_EQ(4, qorn_mq_discard(kPictureKey, kAnswerType));
  EXPECT_EQ(4ul, waiting(queue_));
  char one = 0;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(1, qorn_mq_recv_nowait(kPictureKey, kRequestType, &one, 1));
  EXPECT_EQ(0, qorn_mq_discard(kPictureKey, kAnswerType));  // an empty queue
}

// A queue that never empties: each answer taken is replaced at once. One
// drain takes what waited when it began and ends, with the flood still
// going; the new answers stay for the next drain.
TEST_F(MqDiscard, ADrainTakesNoMoreThanWaitedWhenItBegan) {
  constexpr int kDepth = 64;
  for (int i = 0; i < kDepth; ++i) ASSERT_TRUE(put_raw(queue_, kAnswerType, 0));
  // Enough for a drain without a bound to show it, not so many that it
  // runs long: it ends once the flood stops.
  constexpr int kFloodSize = 50 * kDepth;
  g_flood = {queue_, kAnswerType, kFloodSize};

  const int taken = qorn_mq_discard(kPictureKey, kAnswerType);
  const int refills = kFloodSize - g_flood.refills_left;
  g_flood = {};
  EXPECT_EQ(kDepth, taken) << "the drain went on with answers that came after it began";
  EXPECT_EQ(kDepth, refills);
  EXPECT_EQ(static_cast<unsigned long>(kDepth), waiting(queue_));
}

}  // namespace

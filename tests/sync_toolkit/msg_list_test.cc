// The keyed message list: order, matching, capacity and time-outs.
#include <gtest/gtest.h>
#include <qorn/sync_toolkit.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.h"
#include "thread_probe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives a keyed message list through its C calls and inspects the links behind them. SetUp gives
// every test a fresh list, put() stores a number as the payload, and keys() walks the nodes to
// show what is left in arrival order. That walk and the drain in TearDown read the list without
// taking its mutex, so a test has to join its threads before it calls keys() or ends.
class MsgListTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(1, Posix_msglist_init(&list_)); }
  void TearDown() override {
    // Drain what a test left, then destroy.
    while (list_.head != nullptr) {
      MsgNode* n = list_.head;
      // head moves on before the node is freed, since the link lives in the node. Payload and node
      // are separate allocations, each with its own free.
      list_.head = n->next;
      std::free(n->data);
      std::free(n);
    }
    EXPECT_EQ(1, Posix_msglist_destroy(&list_));
  }
  int put(int32_t key, uint32_t value, uint32_t size = 4) {
    // Eight zeroed bytes back the four-byte value, so size may go up to 8: 0xB sent with size 8
    // travels as the value followed by four zero bytes.
    std::array<unsigned char, 8> bytes{};
    std::memcpy(bytes.data(), &value, sizeof value);
    return Posix_msglist_put(&list_, key, bytes.data(), size, 0);
  }
  // Keys from the oldest, after checking both link directions and count.
  std::vector<int32_t> keys() {
    std::vector<int32_t> out;
    MsgNode* prev = nullptr;
    for (MsgNode* n = list_.head; n != nullptr; prev = n, n = n->next) {
      // prev starts as null, so the head must have no predecessor.
      EXPECT_EQ(prev, n->prev);
      out.push_back(n->key);
    }
    EXPECT_EQ(out.size(), list_.count);
    return out;
  }
  MsgList list_;
};

TEST_F(MsgListTest, FullListRefusesAndChangesNothing) {
  for (int i = 0; i < QORN_MSGLIST_CAPACITY; ++i) ASSERT_EQ(1, put(i, i));
  EXPECT_EQ(0, put(999, 999));
  const auto full = keys();
  ASSERT_EQ(std::size_t{QORN_MSGLIST_CAPACITY}, full.size());
  EXPECT_EQ(QORN_MSGLIST_CAPACITY - 1, full.back());
  uint32_t v = 0;
  // Key 0 is the oldest entry. Taking it opens one slot, so the put refused above now succeeds and
  // lands at the newest end.
  ASSERT_EQ(1, Posix_msglist_get(&list_, 0, &v, 4, 100));
  EXPECT_EQ(1, put(999, 999));
  EXPECT_EQ(999, keys().back());
}

TEST_F(MsgListTest, MatchesKeyAndExactLengthOldestFirst) {
  ASSERT_EQ(1, put(5, 0xA, 4));
  ASSERT_EQ(1, put(5, 0xB, 8));
  ASSERT_EQ(1, put(5, 0xC, 4));
  ASSERT_EQ(1, put(6, 0xD, 4));
  std::array<uint32_t, 2> buf{};
  // 0xA is older but only four bytes long, so the 8-byte get passes over it and takes 0xB. The
  // 4-byte gets then return 0xA and 0xC.
  ASSERT_EQ(1, Posix_msglist_get(&list_, 5, buf.data(), 8, 100));
  EXPECT_EQ(0xBu, buf[0]);
  ASSERT_EQ(1, Posix_msglist_get(&list_, 5, buf.data(), 4, 100));
  EXPECT_EQ(0xAu, buf[0]);
  ASSERT_EQ(1, Posix_msglist_get(&list_, 5, buf.data(), 4, 100));
  EXPECT_EQ(0xCu, buf[0]);
  EXPECT_EQ((std::vector<int32_t>{6}), keys());
}

// Removing the head, a middle node or the newest keeps the rest in order.
TEST_F(MsgListTest, RemovalKeepsArrivalOrder) {
  const struct {
    int32_t take;
    std::vector<int32_t> left;
  } cases[] = {{1, {2, 3, 4}}, {3, {1, 2, 4}}, {4, {1, 2, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.take);
    for (int32_t k = 1; k <= 4; ++k) ASSERT_EQ(1, put(k, 100 + k));
    uint32_t v = 0;
    ASSERT_EQ(1, Posix_msglist_get(&list_, c.take, &v, 4, 100));
    EXPECT_EQ(uint32_t(100 + c.take), v);
    EXPECT_EQ(c.left, keys());
    // Taking the leftovers empties the list, so the next case can put keys 1 to 4 again.
    for (int32_t k : c.left) ASSERT_EQ(1, Posix_msglist_get(&list_, k, &v, 4, 100));
    EXPECT_EQ(nullptr, list_.head);
    EXPECT_EQ(0u, list_.count);
  }
  // The only message, then a put into the emptied list.
  ASSERT_EQ(1, put(9, 9));
  uint32_t v = 0;
  ASSERT_EQ(1, Posix_msglist_get(&list_, 9, &v, 4, 100));
  EXPECT_EQ(nullptr, list_.head);
  EXPECT_EQ(0u, list_.count);
  ASSERT_EQ(1, put(10, 10));
  EXPECT_EQ((std::vector<int32_t>{10}), keys());
}

TEST_F(MsgListTest, GetTimesOutAndLeavesOtherMessages) {
  ASSERT_EQ(1, put(5, 1, 4));
  uint32_t v = 0;
  const auto t0 = Clock::now();
  // Key 5 is present with four bytes but eight are asked for, so nothing matches and the get
  // returns 0 once its 100 ms are over.
  EXPECT_EQ(0, Posix_msglist_get(&list_, 5, &v, 8, 100));
  EXPECT_GE(Clock::now() - t0, 100ms);
  EXPECT_EQ((std::vector<int32_t>{5}), keys());
}

TEST_F(MsgListTest, UntimedGetWaitsForItsMessageAndGetsACopy) {
  QORN_REQUIRE_THREADS();
  std::atomic<bool> got{false};
  std::atomic<pid_t> tid{0};
  uint32_t received = 0;
  std::thread consumer([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    EXPECT_EQ(1, Posix_msglist_get(&list_, 7, &received, 4, 0));
    got = true;
  });
  // Once its id is known, the consumer's only blocking call is the get.
  while (tid == 0) std::this_thread::yield();
  ASSERT_TRUE(qorn::test::wait_until_asleep(tid, 5s)) << "consumer never waited";
  ASSERT_EQ(1, put(8, 1));  // not its key: keeps waiting
  ASSERT_TRUE(qorn::test::wait_until_asleep(tid, 5s));
  EXPECT_FALSE(got) << "a message of another key ended the wait";
  uint32_t buf = 0x12345678;
  pthread_mutex_lock(&list_.mutex);
  ASSERT_EQ(1, Posix_msglist_put(&list_, 7, &buf, 4, 1));  // caller holds the mutex
  pthread_mutex_unlock(&list_.mutex);
  buf = 0;  // the list has its own copy
  // received is a plain variable; the join makes the consumer's write visible to the checks below.
  consumer.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(0x12345678u, received);
  EXPECT_EQ((std::vector<int32_t>{8}), keys());
}

// Producers per key, one consumer per key: every message arrives once, in
// order, with the list full at times.
TEST_F(MsgListTest, ConcurrentProducersAndConsumersLoseNothing) {
  QORN_REQUIRE_THREADS();
  constexpr int kKeys = 3;
  constexpr uint32_t kPerKey = 400;
  std::vector<std::thread> threads;
  std::atomic<int> out_of_order{0};
  for (int k = 0; k < kKeys; ++k) {
    // k is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, k] {
      for (uint32_t i = 0; i < kPerKey; ++i)
        while (put(k, i) == 0) std::this_thread::sleep_for(1ms);
    });
    threads.emplace_back([&, k] {
      for (uint32_t i = 0; i < kPerKey; ++i) {
        uint32_t v = ~0u;
        // One producer sends 0 to 399 in order for this key, so get number i must return i. The
        // five-second limit turns a lost message into a counted error instead of a hang.
        if (Posix_msglist_get(&list_, k, &v, 4, 5000) != 1 || v != i) ++out_of_order;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, out_of_order);
  EXPECT_EQ(0u, list_.count);
}

}  // namespace

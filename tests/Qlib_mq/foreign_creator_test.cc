// Segments, lock sets and queues that another user created before us: the
// library opens and uses them as before, and says so on one line of
// standard error per object. The same objects made by our own user give no
// line.
#include <grp.h>
#include <gtest/gtest.h>
#include <qorn/Qlib_mq.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "mq_table.h"
#include "test_support.h"

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr int kCannotBecome = 77;

constexpr std::uint32_t kQueueKey = 0x55022003u;  // a row of the device's table
constexpr long kMarkType = 5;
constexpr unsigned kMarkLength = 16;
constexpr unsigned char kMark = 0x6B;

// Run in the child, as whoever is to create the objects. Each uses the
// device's fixed mode, as the device's other programs do, and leaves a mark
// that the library must then find: it uses that object, not a new one.
bool make_segment(std::uint32_t key, std::size_t size, std::size_t mark_at) {
  const int id = ::shmget(static_cast<key_t>(key), size, IPC_CREAT | IPC_EXCL | 0666);
  if (id < 0) return false;
  void* p = ::shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) return false;
  static_cast<unsigned char*>(p)[mark_at] = kMark;
  return ::shmdt(p) == 0;
}

bool make_lock_set(key_t key) {
  const int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
  return id >= 0 && ::semctl(id, 0, SETVAL, 1) == 0;  // made free the way older peers do
}

bool make_queue(std::uint32_t key) {
  const int id = ::msgget(static_cast<key_t>(key), IPC_CREAT | IPC_EXCL | 0644);
  if (id < 0) return false;
  struct {
    long type;
    char text[kMarkLength];
  } msg{};
  msg.type = kMarkType;
  std::memset(msg.text, kMark, sizeof msg.text);
  return ::msgsnd(id, &msg, kMarkLength, IPC_NOWAIT) == 0;
}

bool marked(const void* address, std::size_t at) {
  return address != nullptr && static_cast<const unsigned char*>(address)[at] == kMark;
}

bool takes_mark(int key) {
  std::array<unsigned char, kMarkLength> text{};
  return qorn_mq_recv_nowait(key, kMarkType, text.data(), kMarkLength) == 1 && text.front() == kMark &&
         text.back() == kMark;
}

// A process-local table with one row and no queue recorded, for an open that
// does not create.
alignas(8) std::array<unsigned char, qorn::mq::kEntrySize> g_one_row{};

struct Notice {
  const char* where;
  const char* what;
  std::uint32_t key;
};

struct Case {
  const char* name;
  std::function<bool()> make;   // in a child, as the creator
  std::function<bool()> open;   // through the library; true when it uses what make left
  std::string usual;            // what the library prints whoever made the objects
  std::vector<Notice> notices;  // the lines added when another user made them, in order
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      {"SegmentCreate",
       [] { return make_segment(QORN_SHM_KEY_SYSTEM_STATUS, 320, 9); },
       [] {
         void* a = nullptr;
         return qorn_shm_create(QORN_SHM_KEY_SYSTEM_STATUS, 320, &a) == 1 && marked(a, 9);
       },
       "",
       {{"qorn_shm_create", "shared memory", QORN_SHM_KEY_SYSTEM_STATUS}}},
      {"SegmentAttach",
       [] { return make_segment(QORN_SHM_KEY_MESSAGE_QUEUE, 72, 3); },
       [] {
         void* a = nullptr;
         return qorn_shm_attach(QORN_SHM_KEY_MESSAGE_QUEUE, &a) == 1 && marked(a, 3);
       },
       "",
       {{"qorn_shm_attach", "shared memory", QORN_SHM_KEY_MESSAGE_QUEUE}}},
      {"LockSet",
       [] { return make_lock_set(QORN_DBGLOG_SEM_KEY); },
       [] {
         const int id = qorn_sem_create(QORN_DBGLOG_SEM_KEY);
         return id >= 0 && id == ::semget(QORN_DBGLOG_SEM_KEY, 0, 0) && qorn_sem_lock(id) == 0 &&
                qorn_sem_unlock(id) == 0;
       },
       "",
       {{"qorn_sem_create", "lock set", static_cast<std::uint32_t>(QORN_DBGLOG_SEM_KEY)}}},
      // The store's start-up: a squatted record and a squatted log lock set
      // among objects it creates itself. Offset 72 is the status word the
      // start-up line shows.
      {"StoreStartup",
       [] { return make_segment(QORN_SHM_KEY_SYSTEM_STATUS, 320, 72) && make_lock_set(QORN_EVTLOG_SEM_KEY); },
       [] {
         return qorn_shm_init() == 1 && marked(g_pQuoronSystemStatus, 72) &&
                evtlog_sem_id == ::semget(QORN_EVTLOG_SEM_KEY, 0, 0);
       },
       "[g_pQuoronSystemStatus] memory create... =107\n",
       {{"qorn_shm_create", "shared memory", QORN_SHM_KEY_SYSTEM_STATUS},
        {"qorn_sem_create", "lock set", static_cast<std::uint32_t>(QORN_EVTLOG_SEM_KEY)}}},
      // The queue layer's start-up: its table and one of its nine queues.
      {"QueueStartup",
       [] { return make_segment(QORN_SHM_KEY_MESSAGE_QUEUE, 72, 71) && make_queue(kQueueKey); },
       [] { return qorn_mq_init(1) == 1 && takes_mark(kQueueKey); },
       "[qorn_mq_init:17]\n",
       {{"qorn_shm_create", "shared memory", QORN_SHM_KEY_MESSAGE_QUEUE},
        {"qorn_mq_create", "queue", kQueueKey}}},
      {"QueueOpen",
       [] { return make_queue(kQueueKey); },
       [] {
         qorn::mq::set_row_key(g_one_row.data(), 0, kQueueKey);
         qorn::mq::set_row_id(g_one_row.data(), 0, -1);
         qorn_mq_set_table(reinterpret_cast<MqTableEntry*>(g_one_row.data()), 1);
         return qorn_mq_open(static_cast<int>(kQueueKey)) == 1 && takes_mark(static_cast<int>(kQueueKey));
       },
       "",
       {{"qorn_mq_open", "queue", kQueueKey}}},
  };
  return table;
}

std::string notice_line(const Notice& n) {
  char line[160];
  std::snprintf(line, sizeof line, "[%s] %s 0x%08x was created by uid %u, not by this process's uid %u\n",
                n.where, n.what, static_cast<unsigned>(n.key), static_cast<unsigned>(kOtherUser),
                static_cast<unsigned>(::geteuid()));
  return line;
}

// Splits what was printed into the notices and everything else.
void split(const std::string& printed, std::string& notices, std::string& rest) {
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    (line.find(" was created by uid ") != std::string::npos ? notices : rest) += line + "\n";
  }
}

// Becomes the other user for good: groups first, while still allowed.
bool become_other_user() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::geteuid() == kOtherUser;
}

enum class Creator { self, other };
void PrintTo(Creator c, std::ostream* os) { *os << (c == Creator::other ? "another user" : "our user"); }

class ForeignCreator : public testing::TestWithParam<std::tuple<std::size_t, Creator>> {};

TEST_P(ForeignCreator, OpensTheObjectAndNamesItsCreatorOnlyWhenThatIsAnotherUser) {
  QORN_REQUIRE_FORK();
  const Case& c = cases()[std::get<0>(GetParam())];
  const bool other = std::get<1>(GetParam()) == Creator::other;

  const int made = qorn::test::run_in_child([&] {
    if (other && !become_other_user()) return kCannotBecome;
    return c.make() ? 0 : 1;
  });
  if (made == kCannotBecome) {
    GTEST_SKIP() << "this process cannot become uid " << kOtherUser
                 << " (not root, or that user is not mapped here)";
  }
  ASSERT_EQ(made, 0) << "the creator could not make the objects";

  testing::internal::CaptureStderr();
  const bool used = c.open();
  const std::string printed = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(used) << "the library did not use the objects that were there";
  std::string notices, rest;
  split(printed, notices, rest);
  std::string want;
  if (other) {
    for (const Notice& n : c.notices) want += notice_line(n);
  }
  EXPECT_EQ(notices, want);
  EXPECT_EQ(rest, c.usual);
}

INSTANTIATE_TEST_SUITE_P(Objects, ForeignCreator,
                         testing::Combine(testing::Range<std::size_t>(0, cases().size()),
                                          testing::Values(Creator::self, Creator::other)),
                         [](const testing::TestParamInfo<ForeignCreator::ParamType>& info) {
                           return std::string(cases()[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) == Creator::other ? "_ByAnotherUser"
                                                                             : "_ByOurUser");
                         });

}  // namespace

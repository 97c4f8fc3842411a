// Segments, lock sets and queues that another user created first: the
// library opens and uses them as before, and prints exactly what it prints
// for objects of its own user. Who made an object is qornctl objects' to
// tell, not every process's start-up.
#include <grp.h>
#include <gtest/gtest.h>
#include <qorn/Qlib_mq.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <sys/ipc.h>
#include <sys/mman.h>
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
#include <string>
#include <tuple>
#include <vector>

#include "fresh_store.h"
#include "mq_table.h"
#include "test_support.h"

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr int kCannotBecome = 77;

constexpr std::uint32_t kQueueKey = 0x55022003u;  // a row of the device's table
constexpr long kMarkType = 5;
constexpr unsigned kMarkLength = 16;
constexpr unsigned char kMark = 0x6B;

// Every fixed key the store and the queue layer use, removed before each
// test so that each starts from a device nobody has set up.
void remove_device_objects() {
  for (std::uint32_t key : {QORN_SHM_KEY_MESSAGE_QUEUE, QORN_SHM_KEY_LAST_MEMORY,
                            QORN_SHM_KEY_TMP_NEW_SETTING, QORN_SHM_KEY_SYSTEM_STATUS}) {
    const int id = ::shmget(static_cast<key_t>(key), 0, 0);
    if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
  }
  for (key_t key : {QORN_DBGLOG_SEM_KEY, QORN_EVTLOG_SEM_KEY}) {
    const int id = ::semget(key, 0, 0);
    if (id >= 0) ::semctl(id, 0, IPC_RMID);
  }
  for (std::uint32_t row = 0; row < qorn::mq::kTableRows; ++row) {
    const int id = ::msgget(static_cast<key_t>(qorn::mq::kFirstQueueKey + row), 0);
    if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
  }
}

// Becomes the other user for good: groups first, while still allowed.
bool become_other_user() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::geteuid() == kOtherUser;
}

// Runs fn in a child, as the other user when asked; kCannotBecome when this
// process cannot become it (not root, or that user is not mapped here).
int run_as(bool other, const std::function<bool()>& fn) {
  return qorn::test::run_child([&] {
           if (other && !become_other_user()) return kCannotBecome;
           return fn() ? 0 : 1;
         })
      .status;
}

// What a child printed on each stream.
struct Printed {
  std::string out, err;
  bool operator==(const Printed&) const = default;
};
void PrintTo(const Printed& p, std::ostream* os) {
  *os << "stdout " << testing::PrintToString(p.out) << ", stderr " << testing::PrintToString(p.err);
}

std::string read_back(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// Runs fn in a child (as the other user when asked) with both streams
// caught; status is the child's exit status.
Printed run_caught(bool other, const std::function<bool()>& fn, int& status) {
  const int out = ::memfd_create("out", MFD_CLOEXEC);
  const int err = ::memfd_create("err", MFD_CLOEXEC);
  status = qorn::test::run_child([&] {
             if (other && !become_other_user()) return kCannotBecome;
             if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) return 1;
             const bool ok = fn();
             std::fflush(stdout);
             std::fflush(stderr);
             return ok ? 0 : 1;
           }).status;
  Printed p{read_back(out), read_back(err)};
  ::close(out);
  ::close(err);
  return p;
}

// ---- One object at a time, opened by this process ---------------------------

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

struct Case {
  const char* name;
  std::function<bool()> make;  // in a child, as the creator
  std::function<bool()> open;  // through the library; true when it uses what make left
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      {"SegmentCreate", [] { return make_segment(QORN_SHM_KEY_SYSTEM_STATUS, 320, 9); },
       [] {
         void* a = nullptr;
         return qorn_shm_create(QORN_SHM_KEY_SYSTEM_STATUS, 320, &a) == 1 && marked(a, 9);
       }},
      {"SegmentAttach", [] { return make_segment(QORN_SHM_KEY_MESSAGE_QUEUE, 72, 3); },
       [] {
         void* a = nullptr;
         return qorn_shm_attach(QORN_SHM_KEY_MESSAGE_QUEUE, &a) == 1 && marked(a, 3);
       }},
      {"LockSet", [] { return make_lock_set(QORN_DBGLOG_SEM_KEY); },
       [] {
         const int id = qorn_sem_create(QORN_DBGLOG_SEM_KEY);
         return id >= 0 && id == ::semget(QORN_DBGLOG_SEM_KEY, 0, 0) && qorn_sem_lock(id) == 0 &&
                qorn_sem_unlock(id) == 0;
       }},
      // The store's start-up: a record and a log lock set made by the other
      // process among objects it creates itself. Offset 72 is the status
      // word the start-up line shows.
      {"StoreStartup",
       [] { return make_segment(QORN_SHM_KEY_SYSTEM_STATUS, 320, 72) && make_lock_set(QORN_EVTLOG_SEM_KEY); },
       [] {
         return qorn_shm_init() == 1 && marked(g_pQuoronSystemStatus, 72) &&
                evtlog_sem_id == ::semget(QORN_EVTLOG_SEM_KEY, 0, 0);
       }},
      // The queue layer's start-up: its table and one of its nine queues.
      {"QueueStartup",
       [] { return make_segment(QORN_SHM_KEY_MESSAGE_QUEUE, 72, 71) && make_queue(kQueueKey); },
       [] { return qorn_mq_init(1) == 1 && takes_mark(kQueueKey); }},
      {"QueueOpen", [] { return make_queue(kQueueKey); },
       [] {
         qorn::mq::set_row_key(g_one_row.data(), 0, kQueueKey);
         qorn::mq::set_row_id(g_one_row.data(), 0, -1);
         qorn_mq_set_table(reinterpret_cast<MqTableEntry*>(g_one_row.data()), 1);
         return qorn_mq_open(static_cast<int>(kQueueKey)) == 1 && takes_mark(static_cast<int>(kQueueKey));
       }},
  };
  return table;
}

enum class Creator { self, other };
void PrintTo(Creator c, std::ostream* os) { *os << (c == Creator::other ? "another user" : "our user"); }

class ForeignCreator : public testing::TestWithParam<std::tuple<std::size_t, Creator>> {
 protected:
  void SetUp() override { remove_device_objects(); }
};

// Each case's objects, made by our user and then by the other user in a
// fresh device: the library uses them and prints the same both times.
TEST_P(ForeignCreator, OpensTheObjectAndPrintsTheSameWhoeverCreatedIt) {
  QORN_REQUIRE_FORK();
  const Case& c = cases()[std::get<0>(GetParam())];
  const bool other = std::get<1>(GetParam()) == Creator::other;

  auto opened_after = [&](bool made_by_other, Printed& printed) {
    remove_device_objects();
    const int made = run_as(made_by_other, c.make);
    if (made != 0) return made;
    int status = 0;
    printed = run_caught(false, c.open, status);
    return status;
  };
  Printed ours, theirs;
  ASSERT_EQ(opened_after(false, ours), 0) << "the library did not use the objects that were there";
  const int status = opened_after(other, theirs);
  if (status == kCannotBecome) {
    GTEST_SKIP() << "this process cannot become uid " << kOtherUser
                 << " (not root, or that user is not mapped here)";
  }
  ASSERT_EQ(status, 0) << "the library did not use the objects that were there";
  EXPECT_EQ(theirs, ours);
}

INSTANTIATE_TEST_SUITE_P(Objects, ForeignCreator,
                         testing::Combine(testing::Range<std::size_t>(0, cases().size()),
                                          testing::Values(Creator::self, Creator::other)),
                         [](const testing::TestParamInfo<ForeignCreator::ParamType>& info) {
                           return std::string(cases()[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) == Creator::other ? "_ByAnotherUser"
                                                                             : "_ByOurUser");
                         });

// ---- A process of a second user starting after root set the store up ---------

// What the device's set-up process does at boot.
bool set_store_up() { return qorn_shm_init0() == 1 && qorn_mq_init(1) == 1; }

// The responder's own start-up.
bool start_like_the_responder() {
  qorn_shm_init();
  qorn_mq_init(0);
  return g_pQuoronSystemStatus != nullptr && dbglog_sem_id >= 0 && evtlog_sem_id >= 0;
}

// The queues are created 0644, which lets only their owner open them for
// sending; root hands them to the second user, as a device whose processes
// run as that user would have them. Their creator stays root.
bool hand_queues_to_other_user() {
  for (std::uint32_t row = 0; row < qorn::mq::kTableRows; ++row) {
    const int id = ::msgget(static_cast<key_t>(qorn::mq::kFirstQueueKey + row), 0);
    struct msqid_ds ds {};
    if (id < 0 || ::msgctl(id, IPC_STAT, &ds) != 0) return false;
    ds.msg_perm.uid = kOtherUser;
    ds.msg_perm.gid = kOtherUser;
    if (::msgctl(id, IPC_SET, &ds) != 0) return false;
  }
  return true;
}

TEST(SecondUserStartup, PrintsWhatItPrintsWhenItsOwnUserSetTheStoreUp) {
  QORN_REQUIRE_FORK();
  remove_device_objects();
  const int made = run_as(true, set_store_up);
  if (made == kCannotBecome) GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
  ASSERT_EQ(made, 0);
  int status = 0;
  const Printed own = run_caught(true, start_like_the_responder, status);
  ASSERT_EQ(status, 0);

  remove_device_objects();
  ASSERT_EQ(run_as(false, [] { return set_store_up() && hand_queues_to_other_user(); }), 0);
  const Printed after_root = run_caught(true, start_like_the_responder, status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(after_root, own);
  // The start-up's usual line is there both times: the comparison is of
  // real output.
  EXPECT_NE(own.err.find("[g_pQuoronSystemStatus] memory create... ="), std::string::npos) << own.err;
}

}  // namespace

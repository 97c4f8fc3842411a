// The record locks against a local user who rewrites them, and beside the
// device's other programs, which take the same slots with the C library's
// own mutex calls.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <qorn/shm_store.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "shm_fields.h"
#include "store_test_util.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using qorn::shm::Lock;
using qorn::shm::LockGuard;
using qorn::test::Pipe;
using qorn::test::raw;
using qorn::test::Rec;
using qorn::test::spawn;
using qorn::test::start_store;

constexpr uid_t kNobody = 65534;

pthread_mutex_t* slot_mutex(std::size_t slot) {
  return reinterpret_cast<pthread_mutex_t*>(raw(Rec::status) + slot);
}

// Lock word, count, owner, users of a slot.
std::vector<std::uint32_t> slot_words(std::size_t slot) {
  std::vector<std::uint32_t> w(4);
  std::memcpy(w.data(), raw(Rec::status) + slot, 16);
  return w;
}

std::uint64_t list_word(std::size_t slot, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, raw(Rec::status) + slot + at, sizeof v);
  return v;
}

// The calling thread's robust list is empty again: no node of a record lock
// was left linked after its release.
bool robust_list_empty() {
  robust_list_head* head = nullptr;
  std::size_t len = 0;
  if (::syscall(SYS_get_robust_list, 0, &head, &len) != 0 || !head) return true;  // no list here
  return head->list.next == &head->list && head->list_op_pending == nullptr;
}

// ---- The attack ------------------------------------------------------------

struct AttackCase {
  const char* name;
  std::size_t slot;     // the lock the unprivileged process rewrites
  void (*call)(int i);  // an accessor that takes it
};

// Rewrites every word of a held lock but its lock word, as fast as it can,
// from a process of uid 65534 with no groups that attached the store itself.
// Pointers aim into `page` (mapped in the holder) or at the list head the
// holder's list pointer gives away. Counts the rewrites made during holds.
[[noreturn]] void rewrite_held_lock(std::size_t slot, std::uintptr_t page, std::atomic<long>* hits,
                                    std::atomic<int>* ready, std::atomic<int>* stop) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0 || ::setuid(0) == 0)
    ::_exit(77);
  const int id = ::shmget(QORN_SHM_KEY_SYSTEM_STATUS, 0, 0);
  void* base = id < 0 ? reinterpret_cast<void*>(-1) : ::shmat(id, nullptr, 0);
  if (base == reinterpret_cast<void*>(-1)) ::_exit(78);
  ready->store(1);
  auto* s = static_cast<unsigned char*>(base) + slot;
  auto* word = reinterpret_cast<std::atomic<std::uint32_t>*>(s);
  const std::int32_t kinds[] = {0, 1, 2, 3, 16, 17, 18, 32, 33, 64, 128, 129, 130, 160, 192, 0x7fffffff, -1};
  const std::int32_t owners[] = {0, 1, INT_MAX, INT_MAX - 1, -1, 12345};
  std::uint64_t leaked_head = 0;
  for (std::uint32_t i = 0; stop->load(std::memory_order_relaxed) == 0; ++i) {
    if (word->load(std::memory_order_relaxed) == 0) continue;
    std::uint64_t prev;
    std::memcpy(&prev, s + 24, sizeof prev);
    if (prev && prev != page + 0x100 + 0x10) leaked_head = prev;
    const std::uint64_t aim_prev = page + 0x100 + std::uint64_t{0x10} * (i % 8) + (i & 1);
    const std::uint64_t aim_next =
        (i % 3 == 2 && leaked_head) ? leaked_head + 8 : page + 0x800 + std::uint64_t{0x10} * (i % 8);
    const std::int32_t kind = kinds[i % (sizeof kinds / sizeof kinds[0])];
    const std::int32_t owner = owners[i % (sizeof owners / sizeof owners[0])];
    const std::uint32_t count = i * 2654435761u;
    std::memcpy(s + 24, &aim_prev, 8);
    std::memcpy(s + 32, &aim_next, 8);
    std::memcpy(s + 16, &kind, 4);
    std::memcpy(s + 4, &count, 4);
    std::memcpy(s + 8, &owner, 4);
    std::memcpy(s + 12, &count, 4);
    hits->fetch_add(1, std::memory_order_relaxed);
  }
  ::_exit(0);
}

// In the process that holds the locks (root): the calls run under attack;
// what went wrong comes back as a line on standard output.
int run_under_attack(const AttackCase& c, long calls) {
  constexpr std::size_t kPage = 4096;
  auto* page = static_cast<unsigned char*>(
      ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  auto* shared = static_cast<unsigned char*>(
      ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (page == MAP_FAILED || shared == MAP_FAILED) return 2;
  std::memset(page, 0xA5, kPage);
  auto* hits = new (shared) std::atomic<long>(0);
  auto* ready = new (shared + 64) std::atomic<int>(0);
  auto* stop = new (shared + 128) std::atomic<int>(0);
  pid_t attacker = ::fork();
  if (attacker == 0) rewrite_held_lock(c.slot, reinterpret_cast<std::uintptr_t>(page), hits, ready, stop);
  // The calls run while the attacker writes: after it attached, for at
  // least half a second however fast they are, and (up to 5 s) until it
  // rewrote held locks a thousand times (a short hold is rarely caught).
  for (int i = 0; i < 5000 && ready->load() == 0; ++i) ::usleep(1000);
  const auto start = std::chrono::steady_clock::now();
  long done = 0;
  for (;;) {
    const auto spent = std::chrono::steady_clock::now() - start;
    if (done >= calls && spent >= 500ms && (hits->load() >= 1000 || spent >= 5s)) break;
    for (int i = 0; i < 1000; ++i) c.call(static_cast<int>(done++));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  stop->store(1);
  int status = 0;
  ::waitpid(attacker, &status, 0);
  int rc = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("attacker could not run as uid 65534 with the store: status %d\n", status);
    return 77;
  }
  for (std::size_t i = 0; i < kPage; ++i) {
    if (page[i] != 0xA5) {
      std::printf("page written at +%zu\n", i);
      rc = 1;
      break;
    }
  }
  if (!robust_list_empty()) {
    std::printf("a record lock's node is still in the robust list\n");
    rc = 1;
  }
  std::printf("%ld calls in %lld ms; %ld rewrites during holds\n", done,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              hits->load());
  if (hits->load() == 0) {
    std::printf("the attacker never saw a held lock\n");
    rc = 1;
  }
  return rc;
}

// Root calls accessors that take each lock while an unprivileged process
// rewrites the held lock's list pointers (toward a page of the root process),
// kind, count, owner and users words. The root process must not fault, the
// page must stay as it was, and every call must finish. None of these words
// can delay a call: only the lock word (left alone here) makes a taker wait;
// an owner word of "not recoverable" lets that one access go on unlocked.
TEST(RecordLockAttack, RewritingAHeldLockReachesNothingInTheHolder) {
  QORN_REQUIRE_FORK();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to uid 65534";
  start_store();
  const AttackCase cases[] = {
      {"status_lock", 192,
       [](int i) {
         qorn_shm_set_update_request();
         if (i % 2) qorn_shm_clear_update_state();
       }},
      {"last_memory_lock", 96,
       [](int i) {
         qorn_shm_set_picture_enable(i & 1);
         (void)qorn_shm_get_picture_enable();
       }},
      {"tmp_new_setting_lock", 144, [](int) { (void)qorn_shm_get_tmp_output_timing(); }},
      // The nested hold: tmp_new_setting_lock, then last_memory_lock inside it.
      {"tmp_new_setting_lock, last_memory_lock nested", 144,
       [](int i) { qorn_shm_set_tmp_output_timing(i & 1); }},
      {"last_memory_lock nested in tmp_new_setting_lock", 96,
       [](int i) { qorn_shm_set_tmp_output_timing(i & 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = qorn::test::run_child([&] { return run_under_attack(c, 100000); }, 60s);
    if (run.status == 77) GTEST_SKIP() << run.out;
    ASSERT_NE(run.status, -1) << "the root process did not finish its calls in 60 s: " << run.out;
    EXPECT_EQ(run.status, 0) << (run.status > 128 ? "the root process died of signal " : "exit ")
                             << (run.status > 128 ? run.status - 128 : run.status) << ": " << run.out
                             << run.err;
    std::printf("[ %s ] %s", c.name, run.out.c_str());
  }
}

// ---- Interplay with the C library's own mutex calls ------------------------

// One group written whole under one hold, by either side; a reader on either
// side sees a whole group or reports a torn one.
struct Group {
  const char* name;
  std::size_t slot;
  Rec rec;
  std::size_t at, len;                  // the group's bytes in rec
  void (*ours_write)(unsigned char v);  // the library's setter: all bytes v
  bool (*ours_read_whole)();            // the library's getter: true when all bytes are equal
};

bool all_equal(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    if (p[i] != p[0]) return false;
  }
  return true;
}

const Group all_groups[] = {
    // group A: first, second (16-bit), real (double), word (32-bit) under one hold.
    {"status_lock, group A", 192, Rec::status, 4, 24,
     [](unsigned char v) {
       const int w = static_cast<int>(v * 0x01010101u);
       double r;
       std::uint64_t bits = 0x0101010101010101ull * v;
       std::memcpy(&r, &bits, sizeof r);
       qorn_shm_set_group_a(v * 0x0101, v * 0x0101, w, r);
     },
     [] {
       unsigned char rec[320];
       qorn_shm_get_system_status(rec);
       // first, second, real, word: bytes 4..7, 16..23, 24..27 (the gap between is not the group's)
       const unsigned char v = rec[4];
       for (std::size_t i : {4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27})
         if (rec[i] != v) return false;
       return true;
     }},
    {"last_memory_lock, model name", 96, Rec::last_memory, qorn::shm::rows::model_name.offset,
     qorn::shm::rows::model_name.width,
     [](unsigned char v) {
       char text[64] = {};
       std::memset(text, 'a' + v % 26, qorn::shm::rows::model_name.width);
       qorn_shm_set_model_name(text);  // fills the field whole, unterminated
     },
     [] {
       char out[64];
       qorn_shm_get_model_name(out);
       return all_equal(reinterpret_cast<unsigned char*>(out), qorn::shm::rows::model_name.width);
     }},
};

// The C library peer's side of a group: the same bytes, under its own calls.
bool peer_round(const Group& g, unsigned char v, bool write) {
  pthread_mutex_t* m = slot_mutex(g.slot);
  int rc = ::pthread_mutex_lock(m);
  if (rc != 0) return false;
  unsigned char* p = raw(g.rec) + g.at;
  bool whole = true;
  if (g.rec == Rec::status) {
    if (write) {
      for (std::size_t i : {4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27}) raw(g.rec)[i] = v;
    } else {
      const unsigned char* r = raw(g.rec);
      for (std::size_t i : {4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27})
        whole = whole && r[i] == r[4];
    }
  } else if (write) {
    std::memset(p, 'a' + v % 26, g.len);
  } else {
    whole = all_equal(p, g.len);
  }
  ::pthread_mutex_unlock(m);
  return whole;
}

TEST(RecordLockInterplay, TheLibraryAndTheCLibraryExcludeEachOtherUnderLoad) {
  QORN_REQUIRE_FORK();
  start_store();
  constexpr auto kRun = 700ms;
  for (const auto& g : all_groups) {
    SCOPED_TRACE(g.name);
    g.ours_write(1);
    Pipe go;
    pid_t peer = spawn([&] {
      if (!go.wait(5000ms)) return 3;
      const auto end = std::chrono::steady_clock::now() + kRun;
      int torn = 0;
      for (unsigned v = 0; std::chrono::steady_clock::now() < end; ++v) {
        peer_round(g, static_cast<unsigned char>(2 * v), true);  // even values from the peer
        if (!peer_round(g, 0, false)) ++torn;
      }
      return torn ? 1 : 0;
    });
    go.signal();
    const auto end = std::chrono::steady_clock::now() + kRun;
    long rounds = 0, torn = 0;
    for (unsigned v = 0; std::chrono::steady_clock::now() < end; ++v, ++rounds) {
      g.ours_write(static_cast<unsigned char>(2 * v + 1));  // odd values from the library
      if (!g.ours_read_whole()) ++torn;
    }
    const int status = qorn::test::wait_bounded(peer, 10000ms);
    EXPECT_EQ(torn, 0) << "the library read a group half written by the peer, " << torn << " of " << rounds;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the peer read a torn group or hung: " << status;
    EXPECT_TRUE(robust_list_empty());
  }
}

// The same between two threads of one process: the library's accessors in
// one, the C library's calls on the slot in the other. Under the thread
// sanitizer the two threads' accesses to the group must be ordered by the
// lock, whichever side took it.
TEST(RecordLockInterplay, ThreadsOfOneProcessExcludeEachOther) {
  start_store();
  for (const auto& g : all_groups) {
    SCOPED_TRACE(g.name);
    g.ours_write(1);
    std::atomic<bool> stop{false};
    std::atomic<long> peer_torn{0};
    std::thread peer([&] {
      for (unsigned v = 0; !stop.load(); ++v) {
        peer_round(g, static_cast<unsigned char>(2 * v), true);
        if (!peer_round(g, 0, false)) ++peer_torn;
      }
    });
    long torn = 0;
    for (unsigned v = 0; v < 20000; ++v) {
      g.ours_write(static_cast<unsigned char>(2 * v + 1));
      if (!g.ours_read_whole()) ++torn;
    }
    stop = true;
    peer.join();
    EXPECT_EQ(torn, 0) << "the library read a group half written by the other thread";
    EXPECT_EQ(peer_torn.load(), 0) << "the C library caller read a group half written by the library";
    EXPECT_TRUE(robust_list_empty());
  }
}

// Holds taken by the library, in a process then killed.
struct Holds {
  const char* name;
  std::vector<Lock> locks;         // in the order taken
  std::vector<std::size_t> slots;  // each one the peer must find owner-died
};

const Holds all_holds[] = {
    {"last_memory_lock", {Lock::last_memory}, {96}},
    {"tmp_new_setting_lock", {Lock::tmp_new_setting}, {144}},
    {"status_lock", {Lock::status}, {192}},
    {"tmp_new_setting_lock, then last_memory_lock", {Lock::tmp_new_setting, Lock::last_memory}, {144, 96}},
};

TEST(RecordLockInterplay, APeerFindsALibraryHolderKilledAsOwnerDead) {
  QORN_REQUIRE_FORK();
  QORN_REQUIRE_ROBUST_LIST();
  start_store();
  for (const auto& h : all_holds) {
    SCOPED_TRACE(h.name);
    Pipe held;
    pid_t holder = spawn([&] {
      LockGuard first(h.locks[0]);
      if (h.locks.size() == 1) {
        held.signal();
        ::pause();
      }
      LockGuard second(h.locks[1]);
      held.signal();
      ::pause();
      return 0;
    });
    ASSERT_TRUE(held.wait(5000ms));
    for (std::size_t slot : h.slots) {
      EXPECT_EQ(::pthread_mutex_trylock(slot_mutex(slot)), EBUSY) << "slot " << slot << " not held";
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    for (std::size_t slot : h.slots) {
      pthread_mutex_t* m = slot_mutex(slot);
      EXPECT_EQ(::pthread_mutex_lock(m), EOWNERDEAD) << "slot " << slot;
      EXPECT_EQ(::pthread_mutex_consistent(m), 0);
      EXPECT_EQ(::pthread_mutex_unlock(m), 0);
      EXPECT_EQ(::pthread_mutex_lock(m), 0) << "slot " << slot << " not healthy after recovery";
      ::pthread_mutex_unlock(m);
    }
  }
}

// What the C library leaves in a slot after a lock and an unlock (or after
// recovering a dead holder's lock): free, count 1, no owner, no users.
const std::vector<std::uint32_t> free_words = {0, 1, 0, 0};

TEST(RecordLockInterplay, TheNextAccessorGoesOnAtOnceAfterAPeerHolderIsKilled) {
  QORN_REQUIRE_FORK();
  QORN_REQUIRE_ROBUST_LIST();
  start_store();
  struct Case {
    const char* name;
    std::vector<std::size_t> slots;  // held by the peer, in this order
    void (*call)();
    bool (*check)();
  };
  const Case cases[] = {
      {"last_memory_lock",
       {96},
       [] { qorn_shm_set_picture_type(2); },
       [] { return qorn_shm_get_picture_type() == 2; }},
      {"tmp_new_setting_lock",
       {144},
       [] { qorn_shm_set_tmp_output_timing(14); },
       [] { return qorn_shm_get_tmp_output_timing() == 14; }},
      {"status_lock",
       {192},
       [] { qorn_shm_set_update_request(); },
       [] { return qorn_shm_get_update_state() == 1; }},
      {"tmp_new_setting_lock, then last_memory_lock",
       {144, 96},
       [] { qorn_shm_set_tmp_output_timing(0); },
       [] { return qorn_shm_get_tmp_output_timing() == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe held;
    pid_t holder = spawn([&] {
      for (std::size_t slot : c.slots) {
        if (::pthread_mutex_lock(slot_mutex(slot)) != 0) return 1;
      }
      held.signal();
      ::pause();
      return 0;
    });
    ASSERT_TRUE(held.wait(5000ms));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    const auto start = std::chrono::steady_clock::now();
    c.call();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the accessor waited for a dead holder";
    EXPECT_TRUE(c.check());
    EXPECT_TRUE(robust_list_empty());
    for (std::size_t slot : c.slots) {
      // The same words the C library leaves after recovering the lock itself.
      EXPECT_EQ(slot_words(slot), free_words) << "slot " << slot;
      EXPECT_EQ(list_word(slot, 24), 0u);
      EXPECT_EQ(list_word(slot, 32), 0u);
      ASSERT_EQ(::pthread_mutex_lock(slot_mutex(slot)), 0) << "slot " << slot;
      ::pthread_mutex_unlock(slot_mutex(slot));
    }
  }
}

TEST(RecordLockInterplay, EachSideWaitsForTheOthersHold) {
  QORN_REQUIRE_FORK();
  start_store();
  // An accessor waits while a peer holds the status lock.
  {
    Pipe held, release;
    pid_t peer = spawn([&] {
      if (::pthread_mutex_lock(slot_mutex(192)) != 0) return 1;
      held.signal();
      release.wait(10000ms);
      const bool written = raw(Rec::status)[0] == 4;  // by the accessor, under this hold
      if (::pthread_mutex_unlock(slot_mutex(192)) != 0) return 2;
      return written ? 3 : 0;
    });
    ASSERT_TRUE(held.wait(5000ms));
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread caller([&] {
      tid = static_cast<pid_t>(::gettid());
      qorn_shm_set_update_state4();
      done = true;
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(qorn::test::wait_until_asleep(tid.load(), 5000ms)) << "the accessor did not wait";
    EXPECT_FALSE(done.load()) << "the accessor went on under the peer's hold";
    release.signal();
    caller.join();
    EXPECT_EQ(qorn_shm_get_update_state(), 4);
    const int status = qorn::test::wait_bounded(peer, 5000ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the peer's hold failed, or the accessor wrote under it: " << status;
    EXPECT_EQ(slot_words(192), free_words);
  }
  // A peer waits while the library holds the last-memory lock.
  {
    Pipe waiting, got;
    pid_t peer;
    {
      LockGuard hold(Lock::last_memory);
      ASSERT_TRUE(hold.held());
      peer = spawn([&] {
        if (::pthread_mutex_trylock(slot_mutex(96)) != EBUSY) return 1;
        waiting.signal();
        if (::pthread_mutex_lock(slot_mutex(96)) != 0) return 2;
        got.signal();
        return ::pthread_mutex_unlock(slot_mutex(96));
      });
      ASSERT_TRUE(waiting.wait(5000ms));
      EXPECT_TRUE(qorn::test::wait_until_asleep(peer, 5000ms)) << "the peer did not wait";
      EXPECT_FALSE(got.wait(50ms)) << "the peer took a lock the library holds";
    }
    EXPECT_TRUE(got.wait(5000ms)) << "the peer was not woken by the release";
    const int status = qorn::test::wait_bounded(peer, 5000ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slot_words(96), free_words);
  }
}

}  // namespace

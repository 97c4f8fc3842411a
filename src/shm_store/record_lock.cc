// The record locks' own take and release (see record_lock.h).
#include "record_lock.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/le_bytes.h"
#include "shm_fields.h"

#if defined(__SANITIZE_THREAD__)
#define QORN_TSAN_LOCKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QORN_TSAN_LOCKS 1
#endif
#endif
#ifdef QORN_TSAN_LOCKS
#include <sanitizer/tsan_interface.h>
#endif

namespace qorn::shm {
namespace {

constexpr std::size_t kCountAt = 4, kOwnerAt = 8, kUsersAt = 12, kPrevAt = 24, kNextAt = 32;
// The words the device's peers read and write are where the C library keeps
// them; the build stops where that is not so.
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0 &&
              offsetof(pthread_mutex_t, __data.__count) == kCountAt &&
              offsetof(pthread_mutex_t, __data.__owner) == kOwnerAt &&
              offsetof(pthread_mutex_t, __data.__nusers) == kUsersAt &&
              offsetof(pthread_mutex_t, __data.__list.__prev) == kPrevAt &&
              offsetof(pthread_mutex_t, __data.__list.__next) == kNextAt);
// The robust list links list nodes; the lock word lies this far from its node.
constexpr long kFutexOffset = -static_cast<long>(kNextAt);
// In every entry the previous-entry pointer lies just before the node, and
// the C library keeps one such word before the list head too.
constexpr std::size_t kPrevBeforeNode = kNextAt - kPrevAt;

constexpr unsigned kWaiters = FUTEX_WAITERS;
constexpr unsigned kOwnerDied = FUTEX_OWNER_DIED;
constexpr std::int32_t kInconsistent = INT_MAX;
constexpr std::int32_t kNotRecoverable = INT_MAX - 1;

// What a thread needs to take a lock, found on its first take. Trivially
// typed, so that the thread-local needs no constructor or destructor.
struct ThreadState {
  robust_list_head* head;  // the C library's list head of this thread; null: no list
  unsigned tid;
  bool known;
};
// Initial-exec: one load from the thread pointer on every take and release
// instead of a call into the dynamic loader (16 bytes of static TLS).
thread_local ThreadState t_state __attribute__((tls_model("initial-exec"))){};

// A forked child has a thread id of its own (and the C library has emptied
// its list): the forking thread finds both anew.
void forget_thread_state() { t_state = ThreadState{}; }

void register_fork_handler() { ::pthread_atfork(nullptr, nullptr, forget_thread_state); }
pthread_once_t g_fork_handler_once = PTHREAD_ONCE_INIT;

ThreadState& thread_state() noexcept {
  ThreadState& t = t_state;
  if (__builtin_expect(t.known, 1)) return t;
  ::pthread_once(&g_fork_handler_once, register_fork_handler);
  t.tid = static_cast<unsigned>(::gettid());
  robust_list_head* head = nullptr;
  std::size_t len = 0;
  // Without a list of the C library's (a kernel or emulator without robust
  // lists) the locks are still taken, unlinked, as the C library would.
  if (::syscall(SYS_get_robust_list, 0, &head, &len) == 0 && head && len == sizeof(robust_list_head) &&
      head->futex_offset == kFutexOffset) {
    t.head = head;
  }
  t.known = true;
  return t;
}

unsigned* lock_word(unsigned char* slot) noexcept {
  // The slot is aligned for the C library's mutex (shm_fields.h).
  return reinterpret_cast<unsigned*>(slot);
}

void futex_wait(unsigned* word, unsigned expected) noexcept {
  // Shared, not private: the waiters are in other processes. Whatever it
  // returns (woken, interrupted, value already changed), the caller looks
  // at the word again.
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void futex_wake_one(unsigned* word) noexcept {
  ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void set_pending(ThreadState& t, unsigned char* node) noexcept {
  if (!t.head) return;
  t.head->list_op_pending = reinterpret_cast<robust_list*>(node);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

void clear_pending(ThreadState& t) noexcept {
  if (!t.head) return;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  t.head->list_op_pending = nullptr;
}

// The word before an entry's node: that entry's previous-entry pointer (or,
// for the head, the C library's own word before it).
void set_prev_of(std::uintptr_t entry, std::uintptr_t prev) noexcept {
  const std::uintptr_t at = (entry & ~std::uintptr_t{1}) - kPrevBeforeNode;
  std::memcpy(reinterpret_cast<void*>(at), &prev, sizeof prev);
}

// Links the node first in the thread's list, as the C library links a
// robust mutex, so that the kernel marks the lock owner-died if the thread
// dies holding it. Returns the entry that was first.
std::uintptr_t link(ThreadState& t, unsigned char* slot) noexcept {
  unsigned char* node = slot + kNextAt;
  const auto head = reinterpret_cast<std::uintptr_t>(t.head);
  const auto first = reinterpret_cast<std::uintptr_t>(t.head->list.next);
  set_prev_of(first, reinterpret_cast<std::uintptr_t>(node));
  store_le<std::uintptr_t>(slot, kNextAt, first);
  store_le<std::uintptr_t>(slot, kPrevAt, head);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  t.head->list.next = reinterpret_cast<robust_list*>(node);
  return first;
}

// Unlinks the node with what this thread knows: the head and the entry it
// found first when it linked the node. Holds end in the reverse order of
// their takes, so the node is first again; if code run meanwhile (a signal
// handler) left a mutex of its own linked before it, the list is walked
// through such entries of this thread's own memory only, and the node is
// left linked rather than followed through the segment.
void unlink(ThreadState& t, unsigned char* slot, std::uintptr_t resume) noexcept {
  const auto node = reinterpret_cast<std::uintptr_t>(slot + kNextAt);
  const auto head = reinterpret_cast<std::uintptr_t>(t.head);
  const auto record = record_bytes(Record::system_status);
  const auto record_begin = reinterpret_cast<std::uintptr_t>(record.data());
  const auto record_end = record_begin + record.size();
  std::uintptr_t before = head;
  std::uintptr_t entry = reinterpret_cast<std::uintptr_t>(t.head->list.next);
  for (int step = 0; entry != node; ++step) {
    const std::uintptr_t at = entry & ~std::uintptr_t{1};
    if (step == 8 || at == head || (at >= record_begin && at < record_end)) return;
    before = at;
    std::memcpy(&entry, reinterpret_cast<void*>(at), sizeof entry);
  }
  set_prev_of(resume, before);
  std::memcpy(reinterpret_cast<void*>(before), &resume, sizeof resume);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  store_le<std::uintptr_t>(slot, kPrevAt, 0);
  store_le<std::uintptr_t>(slot, kNextAt, 0);
}

// Gives the lock word back and wakes one waiter if any may sleep: one that
// set the waiters bit, or a C library caller of a slot never initialised as
// robust, which marks its wait by writing 2 over the holder's id.
void open_word(unsigned* word, unsigned id) noexcept {
  const unsigned was = __atomic_exchange_n(word, 0u, __ATOMIC_RELEASE);
  if ((was & kWaiters) || (was & FUTEX_TID_MASK) != id) futex_wake_one(word);
}

}  // namespace

bool RecordHold::take(unsigned char* slot) noexcept {
  ThreadState& t = thread_state();
  unsigned* word = lock_word(slot);
  const unsigned id = t.tid;
#ifdef QORN_TSAN_LOCKS
  __tsan_mutex_pre_lock(slot, 0);
#endif
  set_pending(t, slot + kNextAt);
  // Once this thread has slept on the word it may share the waiters bit
  // with others, so it keeps the bit set when it takes the lock.
  unsigned keep_waiters = 0;
  bool holder_died = false;
  unsigned seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    if (seen == 0) {
      if (__atomic_compare_exchange_n(word, &seen, id | keep_waiters, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED))
        break;
      continue;
    }
    if (seen & kOwnerDied) {
      if (__atomic_compare_exchange_n(word, &seen, id | (seen & kWaiters) | keep_waiters, false,
                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        holder_died = true;
        break;
      }
      continue;
    }
    if (!(seen & kWaiters)) {
      if (!__atomic_compare_exchange_n(word, &seen, seen | kWaiters, false, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED))
        continue;
      seen |= kWaiters;
    }
    keep_waiters = kWaiters;
    futex_wait(word, seen);
    seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  }

  if (!holder_died && load_le<std::int32_t>(slot, kOwnerAt) == kNotRecoverable) {
    // A peer found its holder dead and gave it back without making it
    // consistent: nobody may hold it any more. The access goes ahead
    // unlocked, as it did when the C library said so.
    store_le<std::uint32_t>(slot, kCountAt, 0);
    open_word(word, id);
    clear_pending(t);
#ifdef QORN_TSAN_LOCKS
    __tsan_mutex_post_lock(slot, 0, 0);
    __tsan_mutex_pre_unlock(slot, 0);
    __tsan_mutex_post_unlock(slot, 0);
#endif
    return false;
  }

  store_le<std::uint32_t>(slot, kCountAt, 1);
  if (holder_died) {
    // Inconsistent until made consistent, as a peer sees it in between; the
    // dead holder's hold is not counted off, so neither is this one counted in.
    store_le<std::int32_t>(slot, kOwnerAt, kInconsistent);
  }
  slot_ = slot;
  resume_ = t.head ? link(t, slot) : 0;
  clear_pending(t);
  // The dead holder's one access may be half done, which is no worse than
  // an unlocked write: made consistent, the device keeps running.
  store_le<std::uint32_t>(slot, kOwnerAt, id);
  if (!holder_died) store_le<std::uint32_t>(slot, kUsersAt, load_le<std::uint32_t>(slot, kUsersAt) + 1);
#ifdef QORN_TSAN_LOCKS
  __tsan_mutex_post_lock(slot, 0, 0);
#endif
  return true;
}

void RecordHold::release() noexcept {
  unsigned char* slot = slot_;
  if (!slot) return;
  ThreadState& t = thread_state();
#ifdef QORN_TSAN_LOCKS
  __tsan_mutex_pre_unlock(slot, 0);
#endif
  set_pending(t, slot + kNextAt);
  if (t.head && resume_) unlink(t, slot, resume_);
  store_le<std::int32_t>(slot, kOwnerAt, 0);
  store_le<std::uint32_t>(slot, kUsersAt, load_le<std::uint32_t>(slot, kUsersAt) - 1);
  open_word(lock_word(slot), t.tid);
  clear_pending(t);
  slot_ = nullptr;
  resume_ = 0;
#ifdef QORN_TSAN_LOCKS
  __tsan_mutex_post_unlock(slot, 0);
#endif
}

}  // namespace qorn::shm

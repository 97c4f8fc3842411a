// Real-time worker threads, sleeping and wall-clock readings.
#include <qorn/sync_toolkit.h>
#include <sched.h>
#include <sys/time.h>
#include <time.h>

#include <cstring>

namespace {

// Unsigned on purpose: a negative priority from a caller reads as very large
// and becomes the maximum.
int clamp_fifo_priority(uint32_t priority) {
  const int lo = ::sched_get_priority_min(SCHED_FIFO);
  const int hi = ::sched_get_priority_max(SCHED_FIFO);
  if (priority > static_cast<uint32_t>(hi)) return hi;
  // On Linux the FIFO range is 1 to 99, so 0 becomes 1 and 150 becomes 99.
  if (priority < static_cast<uint32_t>(lo)) return lo;
  return static_cast<int>(priority);
}

// Destroys the attributes on every return path. It borrows the pointer, so build it only after
// pthread_attr_init has succeeded.
class AttrHold {
 public:
  explicit AttrHold(pthread_attr_t* a) : a_(a) {}
  AttrHold(const AttrHold&) = delete;
  AttrHold& operator=(const AttrHold&) = delete;
  ~AttrHold() { ::pthread_attr_destroy(a_); }

 private:
  pthread_attr_t* a_;
};

struct timeval wall_now() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  return tv;
}

}  // namespace

// The Posix_ names are fixed by the device's peers (docs/FIXED_NAMES.md).
extern "C" {

// Returns 0 or a nonzero error. The caller fills in thread->name beforehand; a failure to set the
// name does not change the result.
int Posix_thread_create(ThreadHandle* thread, void* (*start)(void*), uint32_t priority, size_t stack_size,
                        void* arg) {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) return rc;
  AttrHold hold(&attr);
  if (stack_size != 0) ::pthread_attr_setstacksize(&attr, stack_size);

  struct sched_param param {};
  param.sched_priority = clamp_fifo_priority(priority);
  // Without PTHREAD_EXPLICIT_SCHED the new thread would inherit its creator's scheduling, and the
  // policy and priority set here would be ignored.
  const int sched = ::pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) |
                    ::pthread_attr_setschedpolicy(&attr, SCHED_FIFO) |
                    ::pthread_attr_setschedparam(&attr, &param);
  if (sched != 0) return sched;

  rc = ::pthread_create(&thread->handle, &attr, start, arg);
  if (rc == 0) {
    // The record's text need not be terminated; never read past it.
    char name[sizeof thread->name + 1];
    std::memcpy(name, thread->name, sizeof thread->name);
    name[sizeof thread->name] = '\0';
    ::pthread_setname_np(thread->handle, name);  // ERANGE above 15: keeps its name
  }
  return rc;
}

int Posix_thread_join(ThreadHandle* thread) { return ::pthread_join(thread->handle, nullptr); }

int Posix_thread_cancel(ThreadHandle* thread) {
  // A statement of its own, because the operands of | have no fixed order and the cancel must come
  // before the join. The join blocks until the thread has ended.
  const int cancel_rc = ::pthread_cancel(thread->handle);
  // Never 0: success gives 0 | 0 | 1 = 1.
  return cancel_rc | ::pthread_join(thread->handle, nullptr) | 1;
}

int Posix_thread_set_priority(ThreadHandle* thread, uint32_t priority) {
  struct sched_param param {};
  // Also moves a thread of another policy to SCHED_FIFO.
  param.sched_priority = clamp_fifo_priority(priority);
  return ::pthread_setschedparam(thread->handle, SCHED_FIFO, &param) | 1;
}

pthread_t Posix_thread_self(void) { return ::pthread_self(); }

int Posix_sleep_ms(uint32_t ms) {
  // tv_nsec must stay below one second: 2500 ms becomes 2 s and 500,000,000 ns.
  const struct timespec t { static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000 };
  // A signal handler that interrupts the sleep gives -1, and the remaining time is not slept.
  return ::nanosleep(&t, nullptr) == 0 ? 0 : -1;
}

// Keeps the low 32 bits, which wrap about every 49.7 days; compare ticks by unsigned difference,
// as qorn_system_retry does.
uint32_t Posix_tick_ms(void) { return static_cast<uint32_t>(Posix_time_ms()); }

uint64_t Posix_time_us(void) {
  const struct timeval tv = wall_now();
  return static_cast<uint64_t>(tv.tv_sec) * 1'000'000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t Posix_time_ms(void) {
  const struct timeval tv = wall_now();
  // Widened before multiplying so the product is 64-bit; part milliseconds are dropped, 1999 us
  // counting as 1.
  return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

}  // extern "C"

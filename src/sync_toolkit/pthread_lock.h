// Scoped hold of a caller's pthread mutex, optionally already held by the
// caller (the toolkit's "locked" argument), so no return path leaks it.
#pragma once

#include <pthread.h>

namespace qorn::sync {

class MutexHold {
 public:
  // caller_holds: the caller took the mutex and will release it itself.
  explicit MutexHold(pthread_mutex_t* m, bool caller_holds = false)
      : m_(m), owned_(false), ok_(caller_holds) {
    if (!caller_holds) ok_ = owned_ = ::pthread_mutex_lock(m_) == 0;
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  // A cancelled condition wait does not run this (no exceptions here): its
  // mutex is given back by the wait itself (cancel_wait.h).
  ~MutexHold() {
    if (owned_) ::pthread_mutex_unlock(m_);
  }
  explicit operator bool() const { return ok_; }

 private:
  pthread_mutex_t* m_;
  bool owned_;
  bool ok_;
};

// Condition variable whose timed waits run on the monotonic clock.
inline int init_monotonic_cond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  int rc = ::pthread_condattr_init(&attr);
  if (rc != 0) return rc;
  rc = ::pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = ::pthread_cond_init(cond, &attr);
  ::pthread_condattr_destroy(&attr);
  return rc;
}

}  // namespace qorn::sync

// Event flags: bits of a 32-bit word posted by one thread and consumed by
// the waiter whose condition they meet.
#include <errno.h>
#include <qorn/sync_toolkit.h>

#include "cancel_wait.h"
#include "deadline.h"
#include "pthread_lock.h"

namespace {

bool condition_met(uint32_t flags, uint32_t mask, uint8_t mode) {
  if (mode == QORN_EVENT_WAIT_ALL) return (flags & mask) == mask;
  return (flags & mask) != 0;
}

}  // namespace

// The Posix_ names are fixed by the device's peers (docs/FIXED_NAMES.md).
extern "C" {

int Posix_event_init(EventFlags* ev) {
  ev->flags = 0;
  if (::pthread_mutex_init(&ev->mutex, nullptr) != 0) return 0;
  return qorn::sync::init_monotonic_cond(&ev->condition) == 0 ? 1 : 0;
}

int Posix_event_destroy(EventFlags* ev) {
  if (::pthread_mutex_destroy(&ev->mutex) != 0) return 0;
  return ::pthread_cond_destroy(&ev->condition) == 0 ? 1 : 0;
}

int Posix_event_wait(EventFlags* ev, uint32_t mask, uint8_t mode, uint32_t ms) {
  struct timespec deadline {};
  if (ms != 0) deadline = qorn::sync::monotonic_deadline(ms);
  qorn::sync::MutexHold hold(&ev->mutex);
  if (!hold) return 0;
  int rc = 0;
  while (!condition_met(ev->flags, mask, mode)) {
    rc = qorn_sync_cond_wait(&ev->condition, &ev->mutex, ms != 0 ? &deadline : nullptr);
    if (condition_met(ev->flags, mask, mode)) break;
    if (rc == ETIMEDOUT) return 0;
  }
  // Bits that arrive just as the deadline passes stay for the next waiter.
  if (rc == ETIMEDOUT) return 0;
  ev->flags &= ~mask;
  return 1;
}

int Posix_event_post(EventFlags* ev, uint32_t mask, int locked) {
  qorn::sync::MutexHold hold(&ev->mutex, locked == 1);
  ev->flags |= mask;
  ::pthread_cond_broadcast(&ev->condition);
  return 1;
}

int Posix_event_clear(EventFlags* ev, uint32_t mask) {
  qorn::sync::MutexHold hold(&ev->mutex);
  ev->flags &= ~mask;
  return 1;
}

int Posix_event_check(EventFlags* ev, uint32_t mask) {
  qorn::sync::MutexHold hold(&ev->mutex);
  return (ev->flags & mask) == mask ? 1 : 0;
}

}  // extern "C"

#include "cancel_wait.h"

static void unlock_mutex(void* mutex) { pthread_mutex_unlock((pthread_mutex_t*)mutex); }

int qorn_sync_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
  int rc;
  // A cancelled wait re-takes the mutex before the thread unwinds.
  pthread_cleanup_push(unlock_mutex, mutex);
  rc = deadline ? pthread_cond_timedwait(cond, mutex, deadline) : pthread_cond_wait(cond, mutex);
  pthread_cleanup_pop(0);
  return rc;
}

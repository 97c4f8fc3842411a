// A condition wait that gives its mutex back when the thread is cancelled
// in it. The module is C++ built without exceptions, where a destructor does
// not run as cancellation unwinds the stack; the wait is therefore written in
// C, whose cancellation clean-up needs no exceptions and no C++ runtime.
#pragma once

#include <pthread.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// pthread_cond_wait, or pthread_cond_timedwait when deadline is not null;
// the caller holds mutex, as for those calls.
int qorn_sync_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline);

#ifdef __cplusplus
}
#endif

// Named-semaphore locks, thread mutexes and unnamed semaphores: thin
// wrappers with their group's result convention.
#include <errno.h>
#include <fcntl.h>
#include <qorn/sync_toolkit.h>

#include <cstdio>
#include <cstdlib>

#include "deadline.h"

namespace {

constexpr mode_t kNamedSemPerms = 0666;

// A handle left by a failed Posix_mutex_init must fail, not crash.
bool usable(sem_t* handle) { return handle != SEM_FAILED && handle != nullptr; }

}  // namespace

// The Posix_ names are fixed by the device's peers (docs/FIXED_NAMES.md).
extern "C" {

int Posix_mutex_init(sem_t** handle, const char* name) {
  *handle = ::sem_open(name, O_CREAT, kNamedSemPerms, 1u);
  if (*handle == SEM_FAILED) {
    // Texts of the Posix_mutex_* group fixed by the device's peers.
    std::printf("%s: Failed to create a semaphore %s. \n", "Posix_mutex_init", name);
    return -1;
  }
  return 0;
}

int Posix_mutex_lock(sem_t* handle) {
  if (!usable(handle) || ::sem_wait(handle) != 0) {
    std::printf("%s: wait open timeout\n", "Posix_mutex_lock");
    return -1;
  }
  return 0;
}

int Posix_mutex_unlock(sem_t* handle) {
  if (!usable(handle) || ::sem_post(handle) != 0) {
    // Text fixed by the device's peers, as spelt.
    std::printf("%s: semaphore ulock error\n", "Posix_mutex_unlock");
    return -1;
  }
  return 0;
}

int Posix_mutex_close(sem_t* handle) {
  if (usable(handle)) ::sem_close(handle);
  return 0;
}

int Posix_mutex_unlink(const char* name) {
  ::sem_unlink(name);
  return 0;
}

int Posix_thread_mutex_init(pthread_mutex_t* mutex) {
  return ::pthread_mutex_init(mutex, nullptr) == 0 ? 1 : 0;
}
int Posix_thread_mutex_lock(pthread_mutex_t* mutex) { return ::pthread_mutex_lock(mutex) == 0 ? 1 : 0; }
int Posix_thread_mutex_unlock(pthread_mutex_t* mutex) { return ::pthread_mutex_unlock(mutex) == 0 ? 1 : 0; }
int Posix_thread_mutex_destroy(pthread_mutex_t* mutex) { return ::pthread_mutex_destroy(mutex) == 0 ? 1 : 0; }

int Posix_sem_init(sem_t* sem, int32_t value) {
  // A negative value is out of range for the system and fails there.
  if (::sem_init(sem, 0, static_cast<unsigned>(value)) != 0) {
    std::free(sem);
    return 0;
  }
  return 1;
}

int Posix_sem_wait(sem_t* sem, uint32_t ms) {
  if (ms == 0) {
    ::sem_wait(sem);
  } else {
    const struct timespec deadline = qorn::sync::monotonic_deadline(ms);
    ::sem_clockwait(sem, CLOCK_MONOTONIC, &deadline);
  }
  return 0;
}

int Posix_sem_post(sem_t* sem) {
  ::sem_post(sem);
  return 1;
}

int Posix_sem_destroy(sem_t* sem) {
  ::sem_destroy(sem);
  return 0;
}

}  // extern "C"

// Whether new threads run here. Always natively; under qemu-user it is
// probed once, because on some kernels the emulator never starts a new
// thread (pthread_create then never returns), like the child of a fork. The
// probe runs in a forked child with a bound, so a hang costs only the child.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "test_support.h"

namespace qorn::test {

inline bool threads_supported() {
  static const bool supported = [] {
    if (!under_emulator()) return true;
    if (!fork_supported()) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      pthread_t t;
      if (pthread_create(
              &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
        _exit(1);
      _exit(pthread_join(t, nullptr) == 0 ? 0 : 1);
    }
    const int status = wait_bounded(pid, std::chrono::seconds(3));
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return supported;
}

}  // namespace qorn::test

#define QORN_REQUIRE_THREADS()                                                                             \
  do {                                                                                                     \
    if (!::qorn::test::threads_supported()) GTEST_SKIP() << "new threads do not run under this qemu-user"; \
  } while (0)

// Whether new threads run here. Always natively; under qemu-user it is
// probed once, because on some kernels the emulator never starts a new
// thread (like the child of a fork). A probe thread that never starts spins
// until the process ends, which for a skipped test is at once.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>

#include "test_support.h"

namespace qorn::test {

inline bool threads_supported() {
  static const bool supported = [] {
    if (!under_emulator()) return true;
    static std::atomic<bool> ran{false};
    pthread_t t;
    if (pthread_create(
            &t, nullptr,
            [](void*) -> void* {
              ran = true;
              return nullptr;
            },
            nullptr) != 0)
      return false;
    pthread_detach(t);
    const struct timespec step { 0, 10'000'000 };
    for (int i = 0; i < 300 && !ran; ++i) nanosleep(&step, nullptr);
    return ran.load();
  }();
  return supported;
}

}  // namespace qorn::test

#define QORN_REQUIRE_THREADS()                                                                             \
  do {                                                                                                     \
    if (!::qorn::test::threads_supported()) GTEST_SKIP() << "new threads do not run under this qemu-user"; \
  } while (0)

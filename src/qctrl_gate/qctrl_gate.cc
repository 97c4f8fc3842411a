// Quick-control run gate: process-local values that threads of one process
// use to keep out of a running quick-control operation.
#include <qorn/logging.h>
#include <qorn/qctrl_gate.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <thread>

namespace {

std::atomic<int> qctrl_running_type{0};
std::atomic<int> qctrl_aux{0};

constexpr char kTag[] = "strm_main";

}  // namespace

extern "C" {

void qorn_shm_set_qctrl_running_type(int value) { qctrl_running_type.store(value & 0xFF); }

int qorn_shm_get_qctrl_running_type(void) { return qctrl_running_type.load(); }

void qorn_shm_set_qctrl_aux(int value) { qctrl_aux.store(value & 0xFF); }

int qorn_shm_get_qctrl_aux(void) { return qctrl_aux.load(); }

int qorn_shm_wait_qctrl_idle(int wait_count) {
  // Wide enough that a count near INT_MIN cannot wrap into a long wait.
  std::int64_t n = wait_count;
  for (;;) {
    if (qctrl_running_type.load() <= 0) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(100000));
    --n;
    // The three texts of the wait are fixed by the device's peers.
    qorn_debug_print(0, kTag, "[QCTRLRUN]: tmpWaitCounter=%" PRId64, n);
    if (n <= 0) break;
  }
  qorn_debug_print(0, kTag, "[QCTRLRUN]: WaitCounter=%d not to run!", wait_count);
  if (n == 0) {
    qorn_debug_print(0, kTag, "[WARN]: qorn_shm_get_qctrl_running_type=%d not to run!",
                     qctrl_running_type.load());
    // Give up on the operation: later waiters are not held by it.
    qctrl_running_type.store(0);
  }
  return 1;
}

}  // extern "C"

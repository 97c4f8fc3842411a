// Command runner, SIGINT set-up and 4-byte rounding.
#include <qorn/sync_toolkit.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>

namespace {

// Normal end with exit code 0: no terminating signal (low 7 bits) and a zero
// exit code (bits 8 to 15). -1 (the shell could not be run) is a failure.
bool command_succeeded(int status) {
  return status >= 0 && (status & 0x7f) == 0 && ((status >> 8) & 0xff) == 0;
}

}  // namespace

extern "C" {

int qorn_system_retry(const char* command, uint32_t budget_ms) {
  const uint32_t start = Posix_tick_ms();
  int result = -1;
  for (;;) {
    if (command_succeeded(std::system(command))) {
      result = 0;
      break;
    }
    // Modulo 2^32, so the wrap of the tick count does not end the budget.
    if (static_cast<uint32_t>(Posix_tick_ms() - start) >= budget_ms) break;
  }
  const struct timespec pause { 0, 100'000'000 };
  ::nanosleep(&pause, nullptr);
  return result;
}

void qorn_signal_handler(int sig) { (void)sig; }

void qorn_signal_init(void) {
  struct sigaction sa {};
  sa.sa_handler = qorn_signal_handler;
  sigemptyset(&sa.sa_mask);
  // Like signal(): calls that the system restarts are restarted; waits that
  // it never restarts (sleeps, semaphores) end early as interrupted.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

uint32_t qorn_align4(uint32_t n) { return (n / 4 + (n % 4 != 0 ? 1u : 0u)) * 4u; }

}  // extern "C"

// Starts a real-time thread from a new user namespace, where the right to
// real-time scheduling is gone; exits with Posix_thread_create's result.
// A program of its own because unshare(CLONE_NEWUSER) needs a process with
// one thread, which a forked test (or a sanitizer's helper thread) may not be.
#include <qorn/sync_toolkit.h>
#include <sched.h>
#include <sys/resource.h>

namespace {
void* idle(void*) { return nullptr; }
}  // namespace

int main() {
  const struct rlimit none { 0, 0 };
  if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return 100;
  if (unshare(CLONE_NEWUSER) != 0) return 101;
  ThreadHandle t{};
  return Posix_thread_create(&t, idle, 10, 0, nullptr);
}

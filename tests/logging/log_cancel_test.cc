// Every lock the library holds across a cancellation point, in one table: a
// thread is cancelled there, and another thread must then get the lock.
// The library is built without exceptions, so a cancelled thread runs no
// destructor: a lock it held across open, write or a wait stays held unless
// the library turned cancellation off while holding it (the log writers,
// the audio-source setter) or gives it back in a C clean-up handler (the
// condition waits). A System V semaphore is not given back either: its undo
// acts only when the whole process ends.
//
// A thread is cancelled at one of two places:
// - at the first cancellation point after the lock is taken: the
//   cancellation is requested before the call (taking the locks is no
//   cancellation point), so it acts at the first open, write or wait;
// - deep inside, blocked writing a message to standard error, which is a
//   full pipe: for the event writer's ring message and for the debug save's
//   slot message, printed with both log locks held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "log_test_util.h"
#include "test_support.h"

namespace {

using qorn::logtest::kFull;

// The outcomes of one case, as the child's exit code.
enum Outcome {
  kLockFree = 0,
  kSetUpFailed = 10,
  kNotCancelled = 11,  // the thread ran to its end: nothing was tested
  kNeverBlocked = 12,  // the thread never reached the blocking write
  kCancelledThreadHung = 13,
  kLockStillHeld = 14,
};

// Runs fn in a thread of its own and waits for it at most limit: true when
// it returned (a lock it needed was free).
bool finishes_within(void (*fn)(), std::chrono::seconds limit) {
  pthread_t t;
  if (::pthread_create(
          &t, nullptr,
          [](void* f) -> void* {
            reinterpret_cast<void (*)()>(f)();
            return nullptr;
          },
          reinterpret_cast<void*>(fn)) != 0) {
    return false;
  }
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += limit.count();
  if (::pthread_timedjoin_np(t, nullptr, &until) == 0) return true;
  ::pthread_detach(t);  // blocked for good; the child process ends with it
  return false;
}

// Takes and gives back a System V log semaphore, waiting at most 2 s.
bool semaphore_free(int id) {
  sembuf take{0, -1, SEM_UNDO};
  timespec wait{2, 0};
  if (::semtimedop(id, &take, 1, &wait) != 0) return false;
  sembuf give{0, +1, SEM_UNDO};
  return ::semop(id, &give, 1) == 0;
}

// The store and the log locks as the device's set-up leaves them, and an
// empty log directory; standard error quiet.
bool device_set_up() {
  // The descriptor, not the stream: standard error stays unbuffered, so
  // that a message is written (and blocks) where the library prints it.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDERR_FILENO) != STDERR_FILENO) return false;
  ::close(null);
  return qorn_shm_init0() == 1 && qorn_inq_print(nullptr) == 0;
}

EventFlags flags;
MsgList list;

void plain_last_memory_lock() {
  auto* slot = static_cast<unsigned char*>(g_pQuoronSystemStatus) + offsetof(SystemStatus, last_memory_lock);
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(slot), &attr);
  ::pthread_mutexattr_destroy(&attr);
}

struct Case {
  const char* what;
  bool (*set_up)();
  void (*call)();
  bool deep;  // blocked writing standard error, not at the first point
  bool (*lock_free)();
};

const Case kCases[] = {
    {"inquiry log written, cancelled at its open",
     [] { return device_set_up() && qorn_inq_log_enable(2) == 0; }, [] { qorn_inq_log_write("line\n"); },
     false, [] { return finishes_within([] { qorn_inq_log_write("after\n"); }, std::chrono::seconds(2)); }},
    {"inquiry log started afresh, cancelled at its unlink or open", device_set_up,
     [] { qorn_inq_log_enable(1); }, false,
     [] { return finishes_within([] { qorn_inq_log_write("after\n"); }, std::chrono::seconds(2)); }},
    {"event line, cancelled at its first open or message", device_set_up, [] { add_evenetlog("line"); },
     false, [] { return semaphore_free(evtlog_sem_id); }},
    {"event line, blocked printing the ring's position", device_set_up, [] { add_evenetlog("line"); }, true,
     [] { return semaphore_free(evtlog_sem_id); }},
    {"debug line, cancelled at its open",
     [] {
       if (!device_set_up()) return false;
       qorn_shm_set_debug_log_index(0);
       return true;
     },
     [] { qorn_debug_log_write("line"); }, false, [] { return semaphore_free(dbglog_sem_id); }},
    {"debug save, blocked printing the slot message with both locks held",
     [] {
       if (!device_set_up() || !qorn::logtest::make_file("/var/www/qorn1.log", kFull, "full\n")) return false;
       qorn_shm_set_debug_log_index(0);
       return true;
     },
     [] { qorn_debug_log_write("line"); }, true,
     [] { return semaphore_free(dbglog_sem_id) && semaphore_free(evtlog_sem_id); }},
    {"voice line, cancelled at its open", device_set_up, [] { qorn_parlowire_log_write("line"); }, false,
     [] { return semaphore_free(dbglog_sem_id); }},
    {"last_memory_lock as set up (robust), cancelled at the audio-source print", device_set_up,
     [] { qorn_shm_set_uvc_cam_audio_source(3); }, false,
     [] { return finishes_within([] { qorn_shm_get_uvc_cam_audio_source(); }, std::chrono::seconds(2)); }},
    {"last_memory_lock set up plainly by an older build, cancelled at the audio-source print",
     [] {
       if (!device_set_up()) return false;
       plain_last_memory_lock();
       return true;
     },
     [] { qorn_shm_set_uvc_cam_audio_source(3); }, false,
     [] { return finishes_within([] { qorn_shm_get_uvc_cam_audio_source(); }, std::chrono::seconds(2)); }},
    {"event flags, cancelled in the wait", [] { return Posix_event_init(&flags) == 1; },
     [] { Posix_event_wait(&flags, 1, QORN_EVENT_WAIT_ANY, 0); }, false,
     [] { return finishes_within([] { Posix_event_post(&flags, 1, 0); }, std::chrono::seconds(2)); }},
    {"message list, cancelled in the wait", [] { return Posix_msglist_init(&list) == 1; },
     [] {
       char buffer[4];
       Posix_msglist_get(&list, 7, buffer, sizeof buffer, 0);
     },
     false,
     [] {
       return finishes_within([] { Posix_msglist_put(&list, 7, "abcd", 4, 0); }, std::chrono::seconds(2));
     }},
};

// Whether the thread tid is blocked in a write to standard error.
bool writing_stderr(pid_t tid) {
  const std::string text = qorn::test::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  unsigned long fd = 0;
  if (std::sscanf(text.c_str(), "%ld %lx", &number, &fd) != 2) return false;
  return (number == SYS_write || number == SYS_writev) && fd == STDERR_FILENO;
}

// Points standard error at a pipe that is full, so that the next message
// blocks; returns the pipe's reading end.
int stderr_into_full_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  const char fill[512] = {};
  while (::write(p[1], fill, sizeof fill) > 0) {
  }
  ::fcntl(p[1], F_SETFL, 0);
  if (::dup2(p[1], STDERR_FILENO) != STDERR_FILENO) return -1;
  ::close(p[1]);
  return p[0];
}

std::atomic<pid_t> worker_tid{0};

int run_case(const Case& c) {
  if (!c.set_up()) return kSetUpFailed;
  ::signal(SIGPIPE, SIG_IGN);
  const int full_pipe = c.deep ? stderr_into_full_pipe() : -1;
  if (c.deep && full_pipe < 0) return kSetUpFailed;
  pthread_t worker;
  const bool made = ::pthread_create(
                        &worker, nullptr,
                        [](void* arg) -> void* {
                          const Case& c = *static_cast<const Case*>(arg);
                          worker_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
                          if (!c.deep) ::pthread_cancel(::pthread_self());
                          c.call();
                          ::pthread_testcancel();
                          return nullptr;
                        },
                        const_cast<Case*>(&c)) == 0;
  if (!made) return kSetUpFailed;
  if (c.deep) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (worker_tid.load() == 0 || !writing_stderr(worker_tid.load())) {
      if (std::chrono::steady_clock::now() > until) return kNeverBlocked;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::pthread_cancel(worker);
    // The write gives up once nobody can read the pipe any more.
    ::close(full_pipe);
  }
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 20;
  void* result = nullptr;
  if (::pthread_timedjoin_np(worker, &result, &until) != 0) return kCancelledThreadHung;
  if (result != PTHREAD_CANCELED) return kNotCancelled;
  return c.lock_free() ? kLockFree : kLockStillHeld;
}

TEST(LockAcrossCancellation, ACancelledThreadLeavesNoLockHeld) {
  QORN_REQUIRE_FORK();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(qorn::test::remove_all_ipc());
    ASSERT_TRUE(qorn::test::fresh_device_folders());
    const int status = qorn::test::run_child([&c] { return run_case(c); }, std::chrono::seconds(60)).status;
    EXPECT_EQ(kLockFree, status) << "10 set-up failed, 11 not cancelled, 12 never blocked, 13 cancelled "
                                    "thread hung, 14 the lock is still held";
  }
}

}  // namespace

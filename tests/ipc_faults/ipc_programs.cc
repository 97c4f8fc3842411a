// The programs that the IPC fault exploration runs under its tracer: each
// calls the library as a process of the device does, in phases (see
// ipc_shared.h), and reports what every call gave. They check nothing
// themselves beyond reading back what the kernel holds; the exploration
// judges.
//
//   ipc_explore run WHAT
#include "ipc_programs.h"

#include <qorn/Qlib_mq.h>
#include <qorn/logging.h>
#include <qorn/qctrl_gate.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ipc_shared.h"

namespace qorn::ipcfault {
namespace {

void report(const std::string& name, long long value) {
  const std::string line = name + " " + std::to_string(value) + "\n";
  [[maybe_unused]] const ssize_t n = ::write(kReportFd, line.data(), line.size());
}

void say(const char* word) {
  const std::string line = std::string(word) + "\n";
  [[maybe_unused]] const ssize_t n = ::write(kReportFd, line.data(), line.size());
}

// Waits for a line on standard input; false at its end.
bool wait_for(const char* word) {
  std::string line;
  char c = 0;
  while (::read(0, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == word) return true;
    line.clear();
  }
  return false;
}

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1'000'000};
  while (::nanosleep(&t, &t) != 0) {
  }
}

// The end of every program: everything reported, then held until the
// exploration has looked at the locks from outside.
int finish() {
  std::fflush(stdout);
  std::fflush(stderr);
  say("done");
  wait_for("exit");
  return 0;
}

const ShmSegmentEntry* row_of(std::uint32_t key) {
  for (const ShmSegmentEntry& row : shm_segment_table)
    if (row.key == key) return &row;
  return nullptr;
}

// What a start-up left in this process: per record whether it is attached
// and the id its row holds, the two lock ids and the queue table's rows as
// this process sees them.
void report_start_state() {
  const struct {
    const char* name;
    std::uint32_t key;
    void* pointer;
  } records[] = {{"last_memory", QORN_SHM_KEY_LAST_MEMORY, g_pQuoronLastMemory},
                 {"tmp_new_setting", QORN_SHM_KEY_TMP_NEW_SETTING, g_pQuoronTmpNewSetting},
                 {"system_status", QORN_SHM_KEY_SYSTEM_STATUS, g_pQuoronSystemStatus},
                 {"queue_table", QORN_SHM_KEY_MESSAGE_QUEUE, nullptr}};
  for (const auto& r : records) {
    const ShmSegmentEntry* row = row_of(r.key);
    const bool attached = row->attached == 1;
    report(std::string(r.name) + ".attached",
           attached && (r.pointer != nullptr || r.key == QORN_SHM_KEY_MESSAGE_QUEUE));
    report(std::string(r.name) + ".shm_id", attached ? row->shm_id : -1);
  }
  report("dbglog_sem_id", dbglog_sem_id);
  report("evtlog_sem_id", evtlog_sem_id);
}

// ---- start-up ----

int run_setup() {
  mark_phase(kFirstTry);
  const int store = qorn_shm_init0();
  const int queues = qorn_mq_init(1);
  mark_phase(kUncounted);
  report("qorn_shm_init0", store);
  report("qorn_mq_init", queues);
  report_start_state();
  return finish();
}

int run_start() {
  mark_phase(kFirstTry);
  const int store = qorn_shm_init();
  const int queues = qorn_mq_init(0);
  mark_phase(kUncounted);
  report("qorn_shm_init", store);
  report("qorn_mq_init", queues);
  report_start_state();
  return finish();
}

// Untraced, after a faulty start-up: a later process of the device starts
// and uses the store, both logs' locks and a queue. Exit 0 when all of it
// worked.
int run_use() {
  int failed = 0;
  if (qorn_shm_init() != 1) failed |= 1;
  if (qorn_mq_init(0) != 1) failed |= 2;
  if (qorn_dbglog_lock() != 0 || qorn_dbglog_unlock() != 0) failed |= 4;
  if (qorn_evtlog_lock() != 0 || qorn_evtlog_unlock() != 0) failed |= 8;
  qorn_shm_set_model_name("after the fault");
  char name[32] = {};
  qorn_shm_get_model_name(name);
  if (std::strcmp(name, "after the fault") != 0) failed |= 16;
  const char text[5] = "ping";
  char got[5] = {};
  if (qorn_mq_send(QORN_MQ_KEY_FIRST + 1, 3, text, 4, __FILE__, __LINE__) != 1 ||
      qorn_mq_recv_nowait(QORN_MQ_KEY_FIRST + 1, 3, got, 4) != 1 || std::strcmp(got, "ping") != 0)
    failed |= 32;
  if (failed != 0) std::fprintf(stderr, "use after the fault: failure mask %d\n", failed);
  return failed == 0 ? 0 : 1;
}

// ---- accessors, logs ----

int run_accessor() {
  qorn_shm_init();
  say("ready");
  if (!wait_for("go")) return 1;
  mark_phase(kFirstTry);
  qorn_shm_set_model_name("accessor first");
  char name[32] = {};
  qorn_shm_get_model_name(name);
  qorn_shm_set_update_request();
  const int state = qorn_shm_get_update_state();
  mark_phase(kNextTry);
  qorn_shm_set_model_name("accessor next");
  char again[32] = {};
  qorn_shm_get_model_name(again);
  mark_phase(kUncounted);
  report("model_name_first", std::strcmp(name, "accessor first") == 0);
  report("update_state", state);
  report("model_name_next", std::strcmp(again, "accessor next") == 0);
  return finish();
}

int log_line(const std::string& what, bool next) {
  if (what == "event") return qorn_event_log(3, 2, 9, next ? "ipc fault next event" : "ipc fault event line");
  if (what == "debug")
    return qorn_debug_print(QORN_DBG_TO_LOG, "ipc", next ? "next debug line" : "debug line with a save");
  return qorn_debug_print(QORN_DBG_TO_PARLOWIRE, "ipc", next ? "next voice line" : "voice line");
}

int run_log(const std::string& what) {
  qorn_shm_init();
  qorn_shm_set_debug_log_mode(7);
  say("ready");
  if (!wait_for("go")) return 1;
  mark_phase(kFirstTry);
  const int first = log_line(what, false);
  mark_phase(kUncounted);
  report("first", first);
  // After a release that the kernel refused, this process still holds the
  // lock: its own next write would wait for itself. The exploration then
  // has the next write made by the next process instead.
  say("first done");
  std::string answer;
  char c = 0;
  while (::read(0, &c, 1) == 1 && c != '\n') answer += c;
  int next = -3;
  if (answer == "next") {
    mark_phase(kNextTry);
    next = log_line(what, true);
    mark_phase(kUncounted);
  }
  report("next", next);
  report("debug_log_index", qorn_shm_get_debug_log_index());
  return finish();
}

// Untraced: the next process's write, after one whose release failed.
int run_log_once(const std::string& what) {
  qorn_shm_init();
  qorn_shm_set_debug_log_mode(7);
  return log_line(what, true) == 0 ? 0 : 1;
}

// ---- queues ----

constexpr int kQueue = static_cast<int>(QORN_MQ_KEY_FIRST + 1);

int run_queue() {
  qorn_mq_init(0);
  say("ready");
  if (!wait_for("go")) return 1;
  unsigned char small[100];
  unsigned char whole[kReloadSize];
  std::memset(small, 's', sizeof small);
  std::memset(whole, 'w', sizeof whole);
  unsigned char got_small[100];
  unsigned char got_whole[kReloadSize];
  std::memset(got_small, 0xEE, sizeof got_small);
  std::memset(got_whole, 0xEE, sizeof got_whole);

  mark_phase(kFirstTry);
  const int sent_small = qorn_mq_send(kQueue, 7, small, sizeof small, __FILE__, __LINE__);
  const int got_nowait = qorn_mq_recv_nowait(kQueue, 7, got_small, sizeof got_small);
  const int sent_whole = qorn_mq_send(kQueue, 8, whole, sizeof whole, __FILE__, __LINE__);
  // A careful caller waits only for what was sent: with nothing on its
  // way, the wait has no end.
  const int got_wait =
      sent_whole == 1 ? qorn_mq_recv(kQueue, 8, got_whole, sizeof got_whole, __FILE__, __LINE__) : -1;
  const int opened = qorn_mq_open(kQueue + 1);
  const int created = qorn_mq_create(kQueue + 2, __FILE__, __LINE__);
  mark_phase(kUncounted);
  report("sent_small", sent_small);
  report("got_nowait", got_nowait);
  report("got_small_intact", std::memcmp(got_small, small, sizeof small) == 0);
  report("got_small_untouched", got_small[0] == 0xEE && got_small[99] == 0xEE);
  report("sent_whole", sent_whole);
  report("got_wait", got_wait);
  report("got_whole_intact", std::memcmp(got_whole, whole, sizeof whole) == 0);
  report("got_whole_untouched", got_whole[0] == 0xEE && got_whole[287] == 0xEE);
  report("opened", opened);
  report("created", created);
  std::fflush(stdout);

  // What is left from the first try goes first, so that the next try
  // starts on an empty queue: the exploration has looked at it by now.
  say("first done");
  if (!wait_for("next")) return 1;
  mark_phase(kNextTry);
  const int next_sent = qorn_mq_send(kQueue, 9, small, sizeof small, __FILE__, __LINE__);
  unsigned char next_got[100] = {};
  const int next_got_rc = qorn_mq_recv(kQueue, 9, next_got, sizeof next_got, __FILE__, __LINE__);
  const int next_opened = qorn_mq_open(kQueue + 1);
  const int next_created = qorn_mq_create(kQueue + 2, __FILE__, __LINE__);
  mark_phase(kUncounted);
  report("next_sent", next_sent);
  report("next_got", next_got_rc == 1 && std::memcmp(next_got, small, sizeof small) == 0);
  report("next_opened", next_opened);
  report("next_created", next_created);
  return finish();
}

// ---- the toolkit's waits ----

// The System V lock, taken while the exploration holds it.
int run_sem_lock() {
  qorn_shm_init();
  say("ready");
  if (!wait_for("go")) return 1;
  mark_phase(kFirstTry);
  const int taken = qorn_dbglog_lock();
  mark_phase(kUncounted);
  report("taken", taken);  // at once: the exploration may still hold the lock
  mark_phase(kFirstTry);
  const int released = taken == 0 ? qorn_dbglog_unlock() : -2;
  mark_phase(kNextTry);
  // A release that failed left the lock with this process: give it back
  // first, or the next take would wait for itself.
  const int released_again = taken == 0 && released != 0 ? qorn_dbglog_unlock() : -2;
  const int next_taken = qorn_dbglog_lock();
  const int next_released = qorn_dbglog_unlock();
  mark_phase(kUncounted);
  report("released", released);
  report("released_again", released_again);
  report("next_taken", next_taken);
  report("next_released", next_released);
  return finish();
}

// The named lock, taken while the exploration holds it.
int run_named_lock() {
  sem_t* handle = nullptr;
  if (Posix_mutex_init(&handle, kNamedLock) != 0) return 1;
  say("ready");
  if (!wait_for("go")) return 1;
  mark_phase(kFirstTry);
  const int taken = Posix_mutex_lock(handle);
  mark_phase(kUncounted);
  report("taken", taken);
  std::fflush(stdout);
  const int released = taken == 0 ? Posix_mutex_unlock(handle) : -2;
  mark_phase(kNextTry);
  const int next_taken = Posix_mutex_lock(handle);
  const int next_released = Posix_mutex_unlock(handle);
  mark_phase(kUncounted);
  report("released", released);
  report("next_taken", next_taken);
  report("next_released", next_released);
  Posix_mutex_close(handle);
  return finish();
}

// A thread mutex held by another thread for a while.
int run_thread_mutex() {
  pthread_mutex_t mutex;
  if (Posix_thread_mutex_init(&mutex) != 1) return 1;
  std::atomic<bool> held{false};
  std::atomic<bool> given_back{false};
  std::thread holder([&] {
    Posix_thread_mutex_lock(&mutex);
    held = true;
    sleep_ms(150);
    given_back = true;
    Posix_thread_mutex_unlock(&mutex);
  });
  while (!held) sleep_ms(1);
  mark_phase(kFirstTry);
  const int taken = Posix_thread_mutex_lock(&mutex);
  // Taken before the holder let go would be two holders at once.
  const bool after_holder = given_back;
  const int released = taken == 1 ? Posix_thread_mutex_unlock(&mutex) : -2;
  mark_phase(kNextTry);
  const int next_taken = Posix_thread_mutex_lock(&mutex);
  const int next_released = Posix_thread_mutex_unlock(&mutex);
  mark_phase(kUncounted);
  holder.join();
  report("taken", taken);
  report("after_holder", after_holder);
  report("released", released);
  report("next_taken", next_taken);
  report("next_released", next_released);
  return finish();
}

// An unnamed semaphore posted once by another thread.
int run_sem_wait(std::uint32_t ms) {
  auto* sem = static_cast<sem_t*>(std::malloc(sizeof(sem_t)));
  if (Posix_sem_init(sem, 0) != 1) return 1;
  std::atomic<bool> waiting{false};
  std::thread poster([sem, &waiting] {
    while (!waiting) sleep_ms(1);
    sleep_ms(150);
    Posix_sem_post(sem);
  });
  mark_phase(kFirstTry);
  waiting = true;
  const int first = Posix_sem_wait(sem, ms);
  mark_phase(kUncounted);
  poster.join();
  int left = -1;
  ::sem_getvalue(sem, &left);
  mark_phase(kNextTry);
  const int next = Posix_sem_wait(sem, 300);
  mark_phase(kUncounted);
  int left_after_next = -1;
  ::sem_getvalue(sem, &left_after_next);
  report("first", first);
  report("left", left);
  report("next", next);
  report("left_after_next", left_after_next);
  Posix_sem_destroy(sem);
  std::free(sem);
  return finish();
}

// Event flags posted once by another thread.
int run_event_wait(std::uint32_t ms) {
  EventFlags ev;
  if (Posix_event_init(&ev) != 1) return 1;
  // The poster holds the flags' mutex a while after posting: the woken
  // waiter then waits for the mutex too, every run.
  std::atomic<bool> waiting{false};
  std::thread poster([&ev, &waiting] {
    while (!waiting) sleep_ms(1);
    sleep_ms(150);
    ::pthread_mutex_lock(&ev.mutex);
    Posix_event_post(&ev, 0x1, 1);
    sleep_ms(200);
    ::pthread_mutex_unlock(&ev.mutex);
  });
  mark_phase(kFirstTry);
  waiting = true;
  const int first = Posix_event_wait(&ev, 0x1, QORN_EVENT_WAIT_ANY, ms);
  mark_phase(kUncounted);
  // Given back whatever the wait's end: nobody else may be holding it now.
  const bool mutex_free = ::pthread_mutex_trylock(&ev.mutex) == 0;
  if (mutex_free) ::pthread_mutex_unlock(&ev.mutex);
  poster.join();
  const int flags = Posix_event_check(&ev, 0x1);
  mark_phase(kNextTry);
  const int next = Posix_event_wait(&ev, 0x1, QORN_EVENT_WAIT_ANY, 300);
  mark_phase(kUncounted);
  report("first", first);
  report("mutex_free", mutex_free);
  report("bit_left", flags);
  report("next", next);
  Posix_event_destroy(&ev);
  return finish();
}

// The keyed message list, one message put by another thread.
int run_msglist_get(std::uint32_t ms) {
  MsgList list;
  if (Posix_msglist_init(&list) != 1) return 1;
  std::atomic<bool> waiting{false};
  std::thread producer([&list, &waiting] {
    while (!waiting) sleep_ms(1);
    sleep_ms(150);
    const char data[4] = {'m', 's', 'g', '1'};
    ::pthread_mutex_lock(&list.mutex);
    Posix_msglist_put(&list, 5, data, sizeof data, 1);
    sleep_ms(200);
    ::pthread_mutex_unlock(&list.mutex);
  });
  char got[4] = {};
  mark_phase(kFirstTry);
  waiting = true;
  const int first = Posix_msglist_get(&list, 5, got, sizeof got, ms);
  mark_phase(kUncounted);
  const bool mutex_free = ::pthread_mutex_trylock(&list.mutex) == 0;
  if (mutex_free) ::pthread_mutex_unlock(&list.mutex);
  producer.join();
  const unsigned left = list.count;
  char next_got[4] = {};
  mark_phase(kNextTry);
  const int next = Posix_msglist_get(&list, 5, next_got, sizeof next_got, 300);
  mark_phase(kUncounted);
  report("first", first);
  report("first_data", first == 1 && std::memcmp(got, "msg1", 4) == 0);
  report("mutex_free", mutex_free);
  report("left", left);
  report("next", next);
  report("next_data", next == 1 && std::memcmp(next_got, "msg1", 4) == 0);
  Posix_msglist_destroy(&list);
  return finish();
}

// The quick-control gate's wait, for a running type nobody clears (three
// steps, then it gives up), and a plain sleep.
int run_sleeps() {
  qorn_shm_set_qctrl_running_type(1);
  mark_phase(kFirstTry);
  const int gate = qorn_shm_wait_qctrl_idle(3);
  const int slept = Posix_sleep_ms(50);
  mark_phase(kUncounted);
  const int cleared = qorn_shm_get_qctrl_running_type() == 0;
  mark_phase(kNextTry);
  const int next_slept = Posix_sleep_ms(20);
  mark_phase(kUncounted);
  report("gate", gate);
  report("cleared", cleared);
  report("slept", slept);
  report("next_slept", next_slept);
  return finish();
}

// ---- the segment registry and a lock set's removal ----

bool segment_exists(std::uint32_t key) { return ::shmget(static_cast<key_t>(key), 0, 0) >= 0; }

long attachments(std::uint32_t key) {
  const int id = ::shmget(static_cast<key_t>(key), 0, 0);
  struct shmid_ds ds {};
  if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0) return -1;
  return static_cast<long>(ds.shm_nattch);
}

bool sem_set_exists(int key) { return ::semget(key, 0, 0) >= 0; }

// One round of the registry's operations on the picture-handle row, each
// result reported beside what the kernel shows after it.
void registry_round(const std::string& prefix, long phase) {
  constexpr std::uint32_t key = QORN_SHM_KEY_PICTURE_HANDLE;
  void* address = nullptr;
  mark_phase(phase);
  const int created = qorn_shm_create(key, 64, &address);
  mark_phase(kUncounted);
  const long after_create = attachments(key);
  const int written = qorn_shm_write(key, 0, "abcd", 4);
  mark_phase(phase);
  const int detached = qorn_shm_detach(key);
  mark_phase(kUncounted);
  const long after_detach = attachments(key);
  mark_phase(phase);
  const int attached = qorn_shm_attach(key, &address);
  mark_phase(kUncounted);
  char back[5] = {};
  const int read = qorn_shm_read(key, 0, back, 4);
  mark_phase(phase);
  const int detached_again = qorn_shm_detach(key);
  const int removed = qorn_shm_remove(key);
  mark_phase(kUncounted);
  const bool segment_left = segment_exists(key);
  mark_phase(phase);
  const int sem = qorn_sem_create(kScratchSemKey);
  const int sem_removed = sem >= 0 ? qorn_sem_remove(sem) : -2;
  mark_phase(kUncounted);
  const bool set_left = sem_set_exists(kScratchSemKey);
  report(prefix + "created", created);
  report(prefix + "attachments_after_create", after_create);
  report(prefix + "written", written);
  report(prefix + "detached", detached);
  report(prefix + "attachments_after_detach", after_detach);
  report(prefix + "attached", attached);
  report(prefix + "read", read == 1 && std::strcmp(back, "abcd") == 0);
  report(prefix + "detached_again", detached_again);
  report(prefix + "removed", removed);
  report(prefix + "segment_left", segment_left);
  report(prefix + "sem", sem >= 0);
  report(prefix + "sem_removed", sem_removed);
  report(prefix + "set_left", set_left);
}

int run_registry() {
  registry_round("", kFirstTry);
  // Whatever the first round left attached goes first, as a process would
  // after a failure; then the next round must work whole.
  for (int i = 0; i < 2 && row_of(QORN_SHM_KEY_PICTURE_HANDLE)->attached == 1; ++i)
    qorn_shm_detach(QORN_SHM_KEY_PICTURE_HANDLE);
  if (segment_exists(QORN_SHM_KEY_PICTURE_HANDLE)) qorn_shm_remove(QORN_SHM_KEY_PICTURE_HANDLE);
  if (sem_set_exists(kScratchSemKey)) qorn_sem_remove(::semget(kScratchSemKey, 0, 0));
  registry_round("next_", kNextTry);
  return finish();
}

}  // namespace

int program_main(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[2] : "";
  // The device's processes keep SIGINT from ending them (the toolkit's
  // set-up): it is the signal that interrupts their waits here.
  qorn_signal_init();
  if (what == "setup") return run_setup();
  if (what == "start") return run_start();
  if (what == "use") return run_use();
  if (what == "accessor") return run_accessor();
  if (what == "event" || what == "debug" || what == "parlowire") return run_log(what);
  if (what == "log-once" && argc > 3) return run_log_once(argv[3]);
  if (what == "queue") return run_queue();
  if (what == "sem-lock") return run_sem_lock();
  if (what == "named-lock") return run_named_lock();
  if (what == "thread-mutex") return run_thread_mutex();
  if (what == "sem-wait") return run_sem_wait(0);
  if (what == "sem-wait-timed") return run_sem_wait(3000);
  if (what == "event-wait") return run_event_wait(0);
  if (what == "event-wait-timed") return run_event_wait(3000);
  if (what == "msglist-get") return run_msglist_get(0);
  if (what == "msglist-get-timed") return run_msglist_get(3000);
  if (what == "sleeps") return run_sleeps();
  if (what == "registry") return run_registry();
  std::fprintf(stderr, "ipc_explore run: unknown program %s\n", what.c_str());
  return 2;
}

}  // namespace qorn::ipcfault

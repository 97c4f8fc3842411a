/*
 * Finds System V semaphores, segments and queues by their keys at each call, never creating one,
 * and works on them with plain system calls. An absent object gives -1, false or an empty result.
 * Record reads copy whole segments and zero the lock area, so that two snapshots can be compared
 * byte by byte. RecordLocks instead keeps SystemStatus attached and locks the mutexes inside it,
 * noting which it holds.
 */
#include "ipc_world.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <qorn/shm_store.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qorn::ipcfault {
namespace {

// mutex() steps through this range by slot size, so the three slots must lie side by side in the
// order of Which.
constexpr std::size_t kLockSlotsBegin = offsetof(SystemStatus, last_memory_lock);
constexpr std::size_t kLockSlotsEnd = offsetof(SystemStatus, status_lock) + QORN_LOCK_SLOT_SIZE;

union SemArg {
  int val;
  struct semid_ds* buf;
};

// SEM_UNDO has the kernel take the change back if the process ends; take and give both carry it,
// so a completed pair leaves no adjustment behind. A null limit waits without bound.
int sem_op(int id, short delta, const timespec* limit) {
  struct sembuf op {};
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  int rc;
  do {
    rc = ::semtimedop(id, &op, 1, limit);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

// Without IPC_CREAT and with size 0, these lookups match an existing object of any size.
int sem_id_of(int key) { return ::semget(key, 0, 0); }
int shm_id_of(std::uint32_t key) { return ::shmget(static_cast<key_t>(key), 0, 0); }
int msg_id_of(int key) { return ::msgget(key, 0); }

int sem_value(int key) {
  const int id = sem_id_of(key);
  return id < 0 ? -1 : ::semctl(id, 0, GETVAL);
}

bool sem_operated(int key) {
  const int id = sem_id_of(key);
  struct semid_ds ds {};
  SemArg arg{};
  arg.buf = &ds;
  // sem_otime is 0 from creation until the first successful semop; setting the value by semctl
  // leaves it alone.
  return id >= 0 && ::semctl(id, 0, IPC_STAT, arg) == 0 && ds.sem_otime != 0;
}

bool take_sem_within(int key, int ms) {
  const int id = sem_id_of(key);
  if (id < 0) return false;
  // 1500 ms becomes 1 s and 500,000,000 ns.
  const timespec limit{ms / 1000, (ms % 1000) * 1'000'000L};
  if (sem_op(id, -1, &limit) != 0) return false;
  return sem_op(id, +1, nullptr) == 0;
}

SemHold::SemHold(int key) : key_(key), id_(sem_id_of(key)) {
  if (id_ < 0) return;
  struct sembuf op {};
  op.sem_num = 0;
  op.sem_op = -1;
  // IPC_NOWAIT: a lock already taken leaves held_ false instead of blocking.
  op.sem_flg = SEM_UNDO | IPC_NOWAIT;
  held_ = ::semop(id_, &op, 1) == 0;
}

void SemHold::release() {
  if (!held_) return;
  // Cleared first, so the destructor after an explicit release() doesn't raise the value again.
  held_ = false;
  sem_op(id_, +1, nullptr);
}

std::string segment_bytes(std::uint32_t key) {
  const int id = shm_id_of(key);
  struct shmid_ds ds {};
  if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0) return {};
  void* at = ::shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return {};
  std::string bytes(static_cast<const char*>(at), ds.shm_segsz);
  ::shmdt(at);
  return bytes;
}

Records read_records() {
  Records r;
  r.last_memory = segment_bytes(QORN_SHM_KEY_LAST_MEMORY);
  r.tmp_new_setting = segment_bytes(QORN_SHM_KEY_TMP_NEW_SETTING);
  r.system_status = segment_bytes(QORN_SHM_KEY_SYSTEM_STATUS);
  // A missing or short segment is left as it was read, so the blanking can't run past its end.
  if (r.system_status.size() >= kLockSlotsEnd)
    std::memset(r.system_status.data() + kLockSlotsBegin, 0, kLockSlotsEnd - kLockSlotsBegin);
  return r;
}

std::string records_difference(const Records& a, const Records& b) {
  const auto first_diff = [](const std::string& x, const std::string& y) {
    // Equal sizes keep the index below valid for both; "abc" against "abd" gives "byte 2".
    if (x.size() != y.size())
      return std::string("size ") + std::to_string(x.size()) + " vs " + std::to_string(y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i] != y[i]) return "byte " + std::to_string(i);
    }
    return std::string();
  };
  std::string out;
  if (const std::string d = first_diff(a.last_memory, b.last_memory); !d.empty())
    out += "LastMemory (" + d + ") ";
  if (const std::string d = first_diff(a.tmp_new_setting, b.tmp_new_setting); !d.empty())
    out += "TmpNewSetting (" + d + ") ";
  if (const std::string d = first_diff(a.system_status, b.system_status); !d.empty())
    out += "SystemStatus (" + d + ") ";
  return out;
}

RecordLocks::RecordLocks() {
  const int id = shm_id_of(QORN_SHM_KEY_SYSTEM_STATUS);
  if (id < 0) return;
  void* at = ::shmat(id, nullptr, 0);
  if (at != reinterpret_cast<void*>(-1)) base_ = static_cast<unsigned char*>(at);
}

RecordLocks::~RecordLocks() {
  // The mutexes live in the segment, so they are unlocked before it is detached.
  for (int w = 0; w < 3; ++w) unlock(static_cast<Which>(w));
  if (base_) ::shmdt(base_);
}

pthread_mutex_t* RecordLocks::mutex(Which which) const {
  if (!base_) return nullptr;
  return reinterpret_cast<pthread_mutex_t*>(base_ + kLockSlotsBegin + QORN_LOCK_SLOT_SIZE * which);
}

std::string RecordLocks::lock(Which which, int ms) {
  pthread_mutex_t* m = mutex(which);
  if (!m) return "the system-status record is not there";
  timespec limit{};
  ::clock_gettime(CLOCK_REALTIME, &limit);
  // pthread_mutex_timedlock wants an absolute time. 1500 ms from 10.7 s gives 11 s and
  // 1,200,000,000 ns, carried to 12.2 s; one carry is always enough.
  limit.tv_sec += ms / 1000;
  limit.tv_nsec += (ms % 1000) * 1'000'000L;
  if (limit.tv_nsec >= 1'000'000'000L) {
    limit.tv_nsec -= 1'000'000'000L;
    ++limit.tv_sec;
  }
  const int rc = ::pthread_mutex_timedlock(m, &limit);
  // The lock is granted here despite the non-empty result, so it still needs unlock(). Unlocking
  // without marking it consistent would make the mutex unusable for good.
  if (rc == EOWNERDEAD) {
    ::pthread_mutex_consistent(m);
    held_[which] = true;
    return "its holder ended while holding it";
  }
  if (rc != 0) return rc == ETIMEDOUT ? "still held after " + std::to_string(ms) + " ms" : std::strerror(rc);
  held_[which] = true;
  return {};
}

void RecordLocks::unlock(Which which) {
  if (!held_[which]) return;
  held_[which] = false;
  ::pthread_mutex_unlock(mutex(which));
}

std::string RecordLocks::try_whole(Which which, int ms) {
  std::string why = lock(which, ms);
  // Does nothing when the lock was not obtained.
  unlock(which);
  return why;
}

std::vector<std::pair<long, std::size_t>> drain_queue(int key) {
  std::vector<std::pair<long, std::size_t>> left;
  const int id = msg_id_of(key);
  if (id < 0) return left;
  struct {
    long type;
    char text[8192];
  } msg{};
  for (;;) {
    // Type 0 takes the oldest message of any type. MSG_NOERROR cuts a longer text to 8192 bytes;
    // otherwise the call would fail and end the loop early.
    const ssize_t n = ::msgrcv(id, &msg, sizeof msg.text, 0, IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) break;
    left.emplace_back(msg.type, static_cast<std::size_t>(n));
  }
  return left;
}

bool put_message(int key, long type, std::size_t length) {
  const int id = msg_id_of(key);
  struct {
    long type;
    char text[8192];
  } msg{};
  msg.type = type;
  // The length leaves out the type field; a full queue gives false at once.
  return id >= 0 && length <= sizeof msg.text && ::msgsnd(id, &msg, length, IPC_NOWAIT) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  // lstat doesn't follow links, so a dangling one counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void empty_folder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    ::unlink((dir + "/" + name).c_str());
  }
  ::closedir(d);
}

}  // namespace qorn::ipcfault

// System V semaphore locks: one set of one semaphore per lock, value 1 when
// free and 0 while held.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "sync_toolkit.h"

int dbglog_sem_id = -1;
int evtlog_sem_id = -1;

namespace {

constexpr int kSemPerms = 0666;
// How long an opener waits for the creator of a brand-new set to make it
// usable: the window is a few system calls, so this only matters when the
// creator died inside it.
constexpr int kInitPolls = 200;
constexpr long kInitPollNs = 5'000'000;  // 200 x 5 ms = 1 s
// A set removed between our exclusive create and the open is recreated.
constexpr int kCreateAttempts = 3;

// semctl needs the caller to define this union (see semctl(2)).
union SemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

int sem_op(int id, short delta) {
  struct sembuf op {};
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  return ::semop(id, &op, 1) == 0 ? 0 : -1;
}

// Makes a set that has never been operated on free: "if the value is 0, add
// 1", in one atomic operation. The +1 carries no undo (it is the set's
// resting state, not a holder's adjustment) and sets sem_otime, which is
// what openers wait for.
bool mark_initialised(int id) {
  struct sembuf ops[2]{};
  ops[0].sem_num = 0;
  ops[0].sem_op = 0;
  ops[0].sem_flg = IPC_NOWAIT;
  ops[1].sem_num = 0;
  ops[1].sem_op = 1;
  ops[1].sem_flg = 0;
  return ::semop(id, ops, 2) == 0;
}

bool has_been_operated(int id, bool* ok) {
  struct semid_ds ds {};
  SemArg arg{};
  arg.buf = &ds;
  *ok = ::semctl(id, 0, IPC_STAT, arg) == 0;
  return *ok && ds.sem_otime != 0;
}

// An existing set may have been created a moment ago by a process that has
// not yet made it free. Wait (bounded) until some semop has run on it; if
// none ever does, its creator died in between and we initialise it here.
int await_initialised(int id) {
  const struct timespec pause { 0, kInitPollNs };
  for (int i = 0; i < kInitPolls; ++i) {
    bool ok = false;
    if (has_been_operated(id, &ok)) return id;
    if (!ok) return -1;
    ::nanosleep(&pause, nullptr);
  }
  bool ok = false;
  if (has_been_operated(id, &ok)) return id;
  if (!ok) return -1;
  // Another late opener may win this; its success leaves the value at 1 and
  // ours then fails harmlessly on the zero test.
  if (!mark_initialised(id) && !has_been_operated(id, &ok)) return -1;
  return id;
}

}  // namespace

extern "C" {

int qorn_sem_create(key_t key) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | kSemPerms);
    if (id >= 0) {
      // New sets start at 0 on Linux; SETVAL 0 makes that explicit before
      // the atomic "0 -> 1" that also publishes the set as initialised.
      SemArg arg{};
      arg.val = 0;
      if (::semctl(id, 0, SETVAL, arg) != 0 || !mark_initialised(id)) return -1;
      return id;
    }
    if (errno != EEXIST) break;
    id = ::semget(key, 1, kSemPerms);
    if (id >= 0) return await_initialised(id);
    if (errno != ENOENT) break;
  }
  std::printf("semapho get fail\n");
  return -1;
}

int qorn_sem_remove(int id) {
  // The semaphore number is ignored for IPC_RMID.
  if (::semctl(id, 1, IPC_RMID) != 0) {
    std::printf("semapho free fail\n");
    return -1;
  }
  return 0;
}

int qorn_sem_lock(int id) { return sem_op(id, -1); }
int qorn_sem_unlock(int id) { return sem_op(id, +1); }

int qorn_dbglog_lock(void) { return qorn_sem_lock(dbglog_sem_id); }
int qorn_dbglog_unlock(void) { return qorn_sem_unlock(dbglog_sem_id); }
int qorn_evtlog_lock(void) { return qorn_sem_lock(evtlog_sem_id); }
int qorn_evtlog_unlock(void) { return qorn_sem_unlock(evtlog_sem_id); }

}  // extern "C"

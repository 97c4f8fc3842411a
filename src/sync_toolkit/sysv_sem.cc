// System V semaphore locks: one set of one semaphore per lock, value 1 when
// free and 0 while held.
#include <qorn/sync_toolkit.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "common/ipc_creator.h"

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

int sem_op(int id, short delta) {
  struct sembuf op {};
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  return ::semop(id, &op, 1) == 0 ? 0 : -1;
}

// Makes a set that has never been operated on free: "if the value is 0, add
// 1", in one atomic operation. The +1 carries no undo (it is the set's
// resting state, not a holder's adjustment) and sets sem_otime.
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

enum class SetState { gone, fresh, ready };

// A set is ready once anybody has operated on it (sem_otime set) or given it
// a value. Older builds of the device's programs make a set free with SETVAL
// 1 alone, which leaves sem_otime at 0: the value is what says they are done.
// Only a set at 0 that nobody ever operated on is still being set up (or was
// left so by a creator that died); a set at 0 that has been operated on is
// held by somebody and must stay as it is.
SetState set_state(int id) {
  // The value first: a set read at 0 and then found never operated on had
  // no holder in between.
  const int value = ::semctl(id, 0, GETVAL);
  if (value < 0) return SetState::gone;
  struct semid_ds ds {};
  if (!qorn::sem_stat(id, ds)) return SetState::gone;
  return value != 0 || ds.sem_otime != 0 ? SetState::ready : SetState::fresh;
}

// Makes a fresh set free, unless somebody else got there first: whoever
// wins, the value ends at 1 exactly once. A set somebody has operated on is
// never touched, so a lock taken meanwhile stays held.
int make_free_if_fresh(int id) {
  if (const SetState state = set_state(id); state != SetState::fresh)
    return state == SetState::ready ? id : -1;
  if (mark_initialised(id)) return id;
  // Lost the race to another initialiser (ours or a peer's SETVAL 1).
  return set_state(id) == SetState::ready ? id : -1;
}

// An existing set may have been created a moment ago by a process that has
// not yet made it free. Wait (bounded) until it is ready; if it never is,
// its creator died in between and we make it free here.
int await_initialised(int id) {
  const struct timespec pause { 0, kInitPollNs };
  for (int i = 0; i < kInitPolls; ++i) {
    if (const SetState state = set_state(id); state != SetState::fresh)
      return state == SetState::ready ? id : -1;
    ::nanosleep(&pause, nullptr);
  }
  return make_free_if_fresh(id);
}

}  // namespace

extern "C" {

int qorn_sem_create(key_t key) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | kSemPerms);
    // Linux creates the semaphore at 0, so the set reads as fresh until the
    // atomic "0 -> 1" below. No SETVAL here: a peer that opened the set
    // meanwhile may already have made it free and taken it.
    if (id >= 0) return make_free_if_fresh(id);
    if (errno != EEXIST) break;
    id = ::semget(key, 1, kSemPerms);
    if (id >= 0) return await_initialised(id);
    if (errno != ENOENT) break;
  }
  // Text fixed by the device's peers, as spelt.
  std::printf("semapho get fail\n");
  return -1;
}

int qorn_sem_remove(int id) {
  // The semaphore number is ignored for IPC_RMID.
  if (::semctl(id, 1, IPC_RMID) != 0) {
    // Text fixed by the device's peers, as spelt.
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

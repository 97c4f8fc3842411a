// IPC_STAT of a System V lock set: whether a set was ever operated on (the
// lock code and qornctl) and who created and owns it (qornctl). The library
// says nothing about who made an object: it opens the device's objects
// under their fixed keys and modes, whoever created them.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>

namespace qorn {

// semctl takes the caller-defined union semun, whose buf member is this
// pointer.
inline bool sem_stat(int id, struct semid_ds& ds) noexcept {
  union {
    int val;
    struct semid_ds* buf;
  } arg{};
  arg.buf = &ds;
  return ::semctl(id, 0, IPC_STAT, arg) == 0;
}

}  // namespace qorn

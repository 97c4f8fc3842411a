// Start-up notice for a System V object that another user created.
//
// The device's segments, lock sets and queues keep their open modes (other
// programs rely on them), so a process that started first under another
// user may have created one and owns it: it can change the object's mode or
// remove it. Opening it is still allowed; this only says so, on one line of
// standard error, when the object is created or opened. It is never called
// on a per-access path: one IPC_STAT per object and start-up.
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace qorn {

// Prints the notice when creator differs from this process's effective
// user. Root is no exception: root opening an object that another user made
// is exactly the case to make visible.
inline void note_foreign_creator(const char* where, const char* what, std::uint32_t key,
                                 uid_t creator) noexcept {
  const uid_t self = ::geteuid();
  if (creator == self) return;
  std::fprintf(stderr, "[%s] %s 0x%08x was created by uid %u, not by this process's uid %u\n", where, what,
               static_cast<unsigned>(key), static_cast<unsigned>(creator), static_cast<unsigned>(self));
}

// The three kinds of object. A stat that fails (the object was removed
// meanwhile) says nothing: the caller's own error handling covers that.
inline void note_shm_creator(const char* where, int id, std::uint32_t key) noexcept {
  struct shmid_ds ds {};
  if (::shmctl(id, IPC_STAT, &ds) == 0) note_foreign_creator(where, "shared memory", key, ds.shm_perm.cuid);
}

// IPC_STAT of a lock set; semctl takes the caller-defined union semun,
// whose buf member is this pointer.
inline bool sem_stat(int id, struct semid_ds& ds) noexcept {
  union {
    int val;
    struct semid_ds* buf;
  } arg{};
  arg.buf = &ds;
  return ::semctl(id, 0, IPC_STAT, arg) == 0;
}

inline void note_sem_creator(const char* where, int id, std::uint32_t key) noexcept {
  struct semid_ds ds {};
  if (sem_stat(id, ds)) note_foreign_creator(where, "lock set", key, ds.sem_perm.cuid);
}

inline void note_msg_creator(const char* where, int id, std::uint32_t key) noexcept {
  struct msqid_ds ds {};
  if (::msgctl(id, IPC_STAT, &ds) == 0) note_foreign_creator(where, "queue", key, ds.msg_perm.cuid);
}

}  // namespace qorn

// A store as a fresh start finds it, for tests that link the store: the
// binary run whole must give each test the start it gets alone.
#pragma once

#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <sys/shm.h>

#include "test_support.h"

namespace qorn::test {

// Removes every System V object of this IPC namespace (the sandbox's own:
// the device's segments, log semaphores and queues) and puts the process's
// side back: no registry row attached, no record pointer, no log semaphore
// id. Attachments made outside the registry stay until detached.
inline bool fresh_store() {
  for (ShmSegmentEntry& row : shm_segment_table) {
    if (row.attached == 1) ::shmdt(row.address);
    row.shm_id = -1;
    row.size = 0;
    row.attached = 0;
    row.address = nullptr;
  }
  g_pQuoronLastMemory = g_pQuoronTmpNewSetting = g_pQuoronSystemStatus = nullptr;
  dbglog_sem_id = evtlog_sem_id = -1;
  return remove_all_ipc();
}

}  // namespace qorn::test

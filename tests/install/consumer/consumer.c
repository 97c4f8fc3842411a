/* A C program of the device, built against the installed library. */
#include <stdio.h>

#include <qorn/sync_toolkit.h>
#include <qorn/shm_store.h>

int main(void) {
  int id = qorn_sem_create(QORN_DBGLOG_SEM_KEY);
  if (id < 0 || qorn_sem_lock(id) != 0 || qorn_sem_unlock(id) != 0) return 1;
  puts("c consumer ok");
  return 0;
}

// A C++ program of the device, built against the installed library.
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>

#include <iostream>

int main() {
  const int id = qorn_sem_create(QORN_EVTLOG_SEM_KEY);
  if (id < 0 || qorn_sem_lock(id) != 0 || qorn_sem_unlock(id) != 0) return 1;
  std::cout << "c++ consumer ok\n";
  return 0;
}

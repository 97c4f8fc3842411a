/* A C program of the device at its smallest: it calls one store accessor
 * and exits. Built five ways (bench/CMakeLists.txt): with libqorn.so found
 * as an installed program finds it and through the build tree's run path,
 * with libqorn.a, against an empty shared library (QORN_PROBE_EMPTY), and
 * without a library (QORN_PROBE_BARE: a local function of the same shape
 * stands in), so that qorn_startup_bench sees what the library alone adds
 * to a process. With an argument it stops itself after
 * the call, so that its memory can be read while it is alive. */
#include <signal.h>

#if defined(QORN_PROBE_BARE)
__attribute__((noinline)) static int qorn_shm_get_picture_type(void) { return 0; }
#elif defined(QORN_PROBE_EMPTY)
int qorn_shm_get_picture_type(void); /* from startup_empty_library.c */
#else
#include <qorn/shm_store.h>
#endif

int main(int argc, char **argv) {
  (void)argv;
  int type = qorn_shm_get_picture_type();
  if (argc > 1) raise(SIGSTOP);
  return type > 255;
}

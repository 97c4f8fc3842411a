/* A C program of the device that includes the store's header alone and
 * uses the quick-control run gate through it. Implicit declarations are
 * errors here (as they are by default from GCC 14 on): a run-gate call that
 * the store's header does not declare fails the build. Linked against the
 * shared library, it also shows that the declarations reach the real calls. */
#include <qorn/shm_store.h>
#include <stdio.h>

static int failures;

static void expect(int got, int want, const char *what) {
  if (got != want) {
    fprintf(stderr, "%s: got %d, want %d\n", what, got, want);
    ++failures;
  }
}

int main(void) {
  qorn_shm_set_qctrl_running_type(0x103); /* the low 8 bits are kept */
  expect(qorn_shm_get_qctrl_running_type(), 3, "qorn_shm_get_qctrl_running_type");
  qorn_shm_set_qctrl_aux(0x1FF);
  expect(qorn_shm_get_qctrl_aux(), 255, "qorn_shm_get_qctrl_aux");
  qorn_shm_set_qctrl_running_type(256);
  expect(qorn_shm_wait_qctrl_idle(5), 0, "qorn_shm_wait_qctrl_idle with nothing running");
  return failures == 0 ? 0 : 1;
}

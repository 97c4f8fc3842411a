/*
 * Quick-control run gate.
 *
 * While a quick-control operation runs, its type (1 to 255) is set here;
 * code that must not run meanwhile waits for the type to fall back to 0.
 * Both values are process-local: only threads of the same process see them,
 * although they carry the store's qorn_shm_ prefix. Waits report on the
 * console through the debug log ("[strm_main] ..." lines on standard error).
 */
#pragma once

#include <qorn/api.h>

QORN_BEGIN_DECLS

/* Setters keep the low 8 bits of value. */
QORN_API void qorn_shm_set_qctrl_running_type(int value);
QORN_API int qorn_shm_get_qctrl_running_type(void);
QORN_API void qorn_shm_set_qctrl_aux(int value);
QORN_API int qorn_shm_get_qctrl_aux(void);
/* Waits in 100 ms steps, at most wait_count steps (one when 0 or below), for
 * the running type to be 0; returns 0 when it is, 1 when the wait ran out. */
QORN_API int qorn_shm_wait_qctrl_idle(int wait_count);

QORN_END_DECLS

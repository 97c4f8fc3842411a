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

/* The gate's five qorn_shm_ calls are declared with the rest of the store's
 * calls; this module builds them. */
#include <qorn/shm_store.h>

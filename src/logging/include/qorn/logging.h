/* Log writers of the device's system library.
 *
 * - Console print with an optional per-process copy into the inquiry log
 *   "/var/www/elog/qorn_inq.log".
 * - Event log: a ring of eight files "/var/www/elog/qornEvent<1..8>.log",
 *   each up to 4 MiB, written by every process under the event-log lock.
 * - Debug prints: to standard error, or by the debug-log mode of the system
 *   status record into the debug log pair "/var/www/qorn1.log" and
 *   "/var/www/qorn2.log" (a full file is saved into "/var/www/elog") or into
 *   the voice-feature log "/var/www/Parlowire.log", under the debug-log lock.
 *
 * File lines read "[YYYY-mm-dd HH:MM:SS] text\n" in local time. Log text is
 * written by direct file writes and never reaches a command interpreter.
 * The file writers return the result of releasing their lock, 0 or -1; a
 * writer that could not take its lock writes without it, gives it no
 * release and returns -1.
 */
#pragma once

#include <qorn/api.h>
#include <stdint.h>

QORN_BEGIN_DECLS

/* Debug-print targets that select a file whenever the debug-log mode is not 0. */
#define QORN_DBG_TO_LOG 5526255       /* 0x5452EF: the debug log pair */
#define QORN_DBG_TO_PARLOWIRE 5526256 /* 0x5452F0: the voice-feature log */

/* ---- Log directory, console and inquiry log -------------------------- */

/* 1 when path names an existing entry of any kind, otherwise 0. */
QORN_API int qorn_file_exists(const char *path);

/* Prints to standard output as printf does (at most 1023 characters, the
 * rest is cut) and copies the text into the inquiry log when it is on.
 * Creates "/var/www/elog" when missing. Result: 0 when the log is off, else
 * that of qorn_inq_log_write. A null format only makes sure the directory
 * exists: 0 when it does, non-zero when it could not be created. */
QORN_API int qorn_inq_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Appends text unchanged to the inquiry log (opened on first use).
 * 0 when the file cannot be opened, else the stream write's result. */
QORN_API int qorn_inq_log_write(const char *text);

/* 1: start a fresh, empty inquiry log and copy prints into it; 0: stop
 * copying and close it; other values: copy into the existing file, reopened
 * at the next print. For 1: non-zero when the new file is open, 0 when not;
 * otherwise 0, or -1 when closing the stream failed. */
QORN_API int qorn_inq_log_enable(int mode);

/* ---- Event log ring -------------------------------------------------- */

/* Composes "[severity][kind][category]message" (tags by value; a value
 * without a tag adds none; at most 1023 characters) and writes it with
 * add_evenetlog. A null format only makes sure "/var/www/elog" exists. */
QORN_API int qorn_event_log(uint32_t severity, uint32_t kind, uint32_t category, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Appends one time-stamped line to the current ring file, moving on to the
 * next file when the current one holds 4 MiB or more. The name, as spelt,
 * is fixed by the device's peers. */
QORN_API int add_evenetlog(const char *text);

/* NOLINTBEGIN(readability-identifier-naming): the find_ names are fixed by the device's peers. */
/* Index (0 to 7) of the ring file written last, or -1 when all eight exist. */
QORN_API int find_LastEventLog(void);

/* Number (0 to 7) of the file "qornEvent<n>.log" that is to receive a saved
 * debug log, after deleting the one behind it when exactly seven exist. */
QORN_API int find_NextFileToSave(void);
/* NOLINTEND(readability-identifier-naming) */

/* ---- Debug log pair and voice log ------------------------------------ */

/* Debug print "[tag] message" (tag and format may each be null). Target 0
 * or debug-log mode 0: standard error with a newline added, result the
 * characters written. Otherwise a target equal to the mode or
 * QORN_DBG_TO_LOG goes to the debug log pair, QORN_DBG_TO_PARLOWIRE to the
 * voice-feature log, anything else nowhere (result 0). Tag and message hold
 * at most 1022 characters together; the rest is cut. */
QORN_API int qorn_debug_print(int32_t target, const char *tag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* One time-stamped line into the debug log pair. */
QORN_API int qorn_debug_log_write(const char *text);

/* One time-stamped line into the voice-feature log, moved to
 * "/var/www/elog/Parlowire1.log" when it holds 4 MiB or more. */
QORN_API int qorn_parlowire_log_write(const char *text);

QORN_END_DECLS

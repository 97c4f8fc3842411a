// What the IPC fault exploration and the programs it traces agree on: how
// a program marks its phases and reports its results, and the few names
// the scenarios share.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include "tracer.h"

namespace qorn::ipcfault {

// Phases of a traced program. Only the calls of kFirstTry are failed, one
// at a time; kNextTry repeats the operation once the fault is gone and
// must work; kUncounted is the program's own set-up and its checks.
inline constexpr long kUncounted = 0;
inline constexpr long kFirstTry = 1;
inline constexpr long kNextTry = 2;

inline void mark_phase(long phase) { ::syscall(crash::kPhaseMarkSyscall, phase); }

// A traced program reports on this descriptor, one "name value" line per
// result, "ready" once it waits for "go" on its standard input, "done"
// once it has reported everything; it then waits for "exit".
inline constexpr int kReportFd = 3;

// The named lock of the toolkit scenario.
inline constexpr const char* kNamedLock = "/qorn-ipc-explore";
// Key of the lock set the registry scenario makes and removes: none of the
// device's keys, so that no device object is touched.
inline constexpr int kScratchSemKey = 0x2403AB00;

// The picture service's queue and its message types.
inline constexpr int kReloadRequestType = 16;
inline constexpr int kReloadAnswerType = 46;
inline constexpr unsigned kReloadSize = 288;

}  // namespace qorn::ipcfault

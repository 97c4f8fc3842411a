// The programs that the IPC fault exploration traces (ipc_programs.cc).
#pragma once

namespace qorn::ipcfault {

// "ipc_explore run WHAT": runs the program WHAT; its exit status.
int program_main(int argc, char** argv);

}  // namespace qorn::ipcfault

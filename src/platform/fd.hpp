#pragma once
// A process's own descriptor. The owned descriptor itself lives in common/fd.hpp, below the
// file reads that hold one too; the platform layer's code names it as its own.

#include "common/fd.hpp"

namespace platform {

using file_io::Fd;

// A descriptor that pins the process `pid`: it cannot pass to another process while held, and it
// reads as ready once the process has ended. Invalid, errno set, when the process is gone (ESRCH)
// or the system has no such descriptors (ENOSYS).
Fd open_process_fd(int pid);

}  // namespace platform

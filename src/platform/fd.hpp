#pragma once
// The owned descriptor under the platform layer's name, and the descriptor that pins a process.
// The owned descriptor itself lives in common/fd.hpp, below the file reads that hold one too.

#include "common/fd.hpp"

namespace platform {

using file_io::Fd;

// A descriptor that pins the process `pid`: it cannot pass to another process while held, and it
// reads as ready once the process has ended. Invalid, errno set, when the process is gone (ESRCH)
// or the system has no such descriptors (ENOSYS).
Fd open_process_fd(int pid);

}  // namespace platform

/*
 * Opens a pinning process descriptor through the raw pidfd_open call when the headers define it.
 */
#include "platform/fd.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

Fd open_process_fd(int pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  errno = ENOSYS;
  return Fd();
#endif
}

}  // namespace platform

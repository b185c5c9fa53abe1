#include "platform/fd.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (_fd >= 0) ::close(_fd);
  _fd = fd;
}

int Fd::release() {
  const int fd = _fd;
  _fd = -1;
  return fd;
}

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

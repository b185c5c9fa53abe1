#include "common/fd.hpp"

#include <unistd.h>

namespace file_io {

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

}  // namespace file_io

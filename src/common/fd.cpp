/*
 * Moves, closes and gives up the held descriptor; each path leaves -1 behind, so no descriptor is
 * closed twice.
 */
#include "common/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace file_io {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (_fd >= 0) ::close(_fd);
  _fd = fd;
}

int Fd::close() {
  if (_fd < 0) return 0;
  // The descriptor is released before close runs, so the handle holds none even when close fails.
  return ::close(release()) == 0 ? 0 : errno;
}

int Fd::release() {
  const int fd = _fd;
  _fd = -1;
  return fd;
}

}  // namespace file_io

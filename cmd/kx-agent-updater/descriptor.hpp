#pragma once
// A descriptor closed with its holder, so that no way out of a file operation leaves one open.
// The updater links nothing of the manager, so it has this small owner of its own.

#include <unistd.h>

namespace updater {

class Descriptor {
 public:
  explicit Descriptor(int fd) : _fd(fd) {}
  // A failed close cannot be retried usefully and changes nothing of the outcome.
  ~Descriptor() {
    if (_fd >= 0) (void)::close(_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }

 private:
  int _fd;
};

}  // namespace updater

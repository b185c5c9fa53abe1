#pragma once
// Things other than files that another local user can put where a file is expected: a Unix
// socket, a device node, a terminal that cannot be opened.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kxtest {

// A Unix socket bound at `path`, listening, for as long as the object lives.
class PlantedSocket {
 public:
  explicit PlantedSocket(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_fd, 1) != 0) {
      throw std::runtime_error("cannot bind a socket at " + p + ": " + std::strerror(errno));
    }
  }
  ~PlantedSocket() { ::close(_fd); }
  PlantedSocket(const PlantedSocket&) = delete;
  PlantedSocket& operator=(const PlantedSocket&) = delete;

 private:
  int _fd = -1;
};

// A character device node at `path` for the device `dev`; false when this process may not make
// device nodes (it needs root).
inline bool plant_device(const std::filesystem::path& path, dev_t dev) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, dev) == 0;
}

// The device number of /dev/null.
inline dev_t null_device() {
  struct stat st {};
  if (::stat("/dev/null", &st) != 0) throw std::runtime_error("no /dev/null");
  return st.st_rdev;
}

// A pseudo-terminal whose master stays locked while the object lives, so that every open of its
// terminal fails (with EIO) instead of blocking or succeeding.
class LockedTerminal {
 public:
  LockedTerminal() {
    _master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (_master < 0) throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
    const char* name = ::ptsname(_master);
    struct stat st {};
    if (!name || ::stat(name, &st) != 0) throw std::runtime_error("no terminal for the pseudo-terminal master");
    _device = st.st_rdev;
  }
  ~LockedTerminal() { ::close(_master); }
  LockedTerminal(const LockedTerminal&) = delete;
  LockedTerminal& operator=(const LockedTerminal&) = delete;

  dev_t device() const { return _device; }

 private:
  int _master = -1;
  dev_t _device = 0;
};

}  // namespace kxtest

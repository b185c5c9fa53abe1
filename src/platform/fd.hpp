#pragma once
// Descriptors of the system, owned: a file, pipe or socket end, and a process's own descriptor.

namespace platform {

// An owned descriptor, closed with the handle; -1 when it holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : _fd(fd) {}
  Fd(Fd&& o) noexcept : _fd(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }
  // Closes what is held and holds `fd` instead.
  void reset(int fd = -1);
  // Gives up the descriptor without closing it.
  int release();

 private:
  int _fd = -1;
};

// A descriptor that pins the process `pid`: it cannot pass to another process while held, and it
// reads as ready once the process has ended. Invalid, errno set, when the process is gone (ESRCH)
// or the system has no such descriptors (ENOSYS).
Fd open_process_fd(int pid);

}  // namespace platform

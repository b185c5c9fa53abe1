#pragma once
// An owned descriptor of the system: a file, pipe, socket, eventfd or process descriptor, closed
// with its holder, so that no path out of a function (a throw included) leaves one open.

namespace file_io {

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
  // Closes what is held and answers 0 or the close's errno: a write-back failure may show only
  // there. Holds none afterwards, whatever the answer.
  int close();

 private:
  int _fd = -1;
};

}  // namespace file_io

#pragma once
// Lets a test refuse one rename of a program it starts, as a system does when the file is held
// open elsewhere: the child hands every rename to the test (a seccomp filter that notifies), and
// the test answers EPERM for a source path with a chosen ending and lets every other one run.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptor_passing.hpp"
#include "support/seccomp_filter.hpp"

namespace kxtest {

class RenameRefuser {
 public:
  // Answers EPERM to renames whose source path ends with `suffix`.
  explicit RenameRefuser(std::string suffix) : _suffix(std::move(suffix)) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _pair) != 0) throw std::runtime_error("socketpair");
  }
  ~RenameRefuser() {
    _done = true;
    if (_thread.joinable()) _thread.join();
    for (int fd : {_pair[0], _pair[1], _listener})
      if (fd >= 0) ::close(fd);
  }
  RenameRefuser(const RenameRefuser&) = delete;
  RenameRefuser& operator=(const RenameRefuser&) = delete;

  // In the forked child, just before it runs the program: false when no filter could be set.
  bool install_in_child() {
    std::vector<sock_filter> filter = seccomp_filter(
        {
#ifdef __NR_rename
            __NR_rename,
#endif
            __NR_renameat, __NR_renameat2},
        SECCOMP_RET_USER_NOTIF);
    sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    const int listener = static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    if (listener < 0) return false;
    const bool sent = send_descriptor(_pair[1], listener);
    ::close(listener);
    return sent;
  }

  // In the test, right after the fork: takes the child's filter and answers it until destroyed.
  void serve_from_parent() {
    ::close(_pair[1]);
    _pair[1] = -1;
    _listener = receive_descriptor(_pair[0]);
    if (_listener < 0) throw std::runtime_error("the child set no rename filter");
    _thread = std::thread([this] { serve(); });
  }

 private:
  // The text at `address` in the memory of process `pid`.
  static std::string read_path(int pid, std::uint64_t address) {
    const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[4096];
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(address));
    ::close(fd);
    if (n <= 0) return {};
    return std::string(buf, strnlen(buf, static_cast<std::size_t>(n)));
  }

  void serve() {
    while (!_done) {
      pollfd p{_listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (!(p.revents & POLLIN)) {
        if (p.revents & (POLLHUP | POLLERR)) return;  // the child has ended
        continue;
      }
      seccomp_notif req{};
      if (::ioctl(_listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
      const bool plain = req.data.nr != __NR_renameat && req.data.nr != __NR_renameat2;
      const std::string from = read_path(static_cast<int>(req.pid), req.data.args[plain ? 0 : 1]);
      seccomp_notif_resp resp{};
      resp.id = req.id;
      if (from.size() >= _suffix.size() && from.compare(from.size() - _suffix.size(), _suffix.size(), _suffix) == 0) {
        resp.error = -EPERM;
      } else {
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      ::ioctl(_listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }

  std::string _suffix;
  int _pair[2] = {-1, -1};
  int _listener = -1;
  std::atomic<bool> _done{false};
  std::thread _thread;
};

}  // namespace kxtest

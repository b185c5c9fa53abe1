#pragma once
// Plain UDP sockets on 127.0.0.1 for tests of the activation channel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kxtest {

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

class UdpSocket {
 public:
  // When socket() fails, _fd stays -1: the destructor skips it, and bind or send_to then answer
  // false.
  UdpSocket() : _fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (_fd >= 0) ::close(_fd);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return _fd; }
  bool bind(int port) {
    const auto a = loopback(port);
    return ::bind(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  bool send_to(int port, std::string_view payload) {
    const auto a = loopback(port);
    return ::sendto(_fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(payload.size());
  }
  // The next datagram, waiting at most `timeout`.
  std::optional<std::string> receive(std::chrono::duration<double> timeout) {
    pollfd p{_fd, POLLIN, 0};
    // poll counts in milliseconds, so 0.25 s becomes 250. A timeout or a poll error gives nullopt.
    if (::poll(&p, 1, static_cast<int>(timeout.count() * 1000)) <= 0) return std::nullopt;
    // 65536 bytes holds any IPv4 UDP payload, so recv gets the whole datagram.
    char buf[65536];
    const ssize_t n = ::recv(_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int _fd;
};

}  // namespace kxtest

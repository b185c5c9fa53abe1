#include "singleton.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include "common/event.hpp"
#include "common/fd.hpp"
#include "common/logging.hpp"
#include "common/named_thread.hpp"

namespace singleton {
namespace {

constexpr double READ_WAIT_S = 0.4;
constexpr double SEND_TIMEOUT_S = 1.5;
constexpr std::size_t READ_BUFFER = 256;
constexpr const char* LISTENER_NAME = "mgr-activate-listener";

// The guard socket, held until the process ends: never destroyed, so that a listener still
// polling it while the process exits never sees it closed (or its number reused). Taken once by
// acquire(); the listener reads it from its own thread, so its use is under the lock.
struct HeldGuard {
  std::mutex mutex;
  file_io::Fd fd;
};

HeldGuard& held_guard() {
  static HeldGuard* g = new HeldGuard;
  return *g;
}

const logging::Logger& logger() {
  static const logging::Logger* l = new logging::Logger("singleton");
  return *l;
}

std::string os_error_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

sockaddr_in guard_address() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(SINGLETON_PORT));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Close-on-exec, so that no child of the manager (the server, a command) keeps the port bound.
file_io::Fd new_udp_socket() {
  file_io::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::system_category(), "socket");
  return fd;
}

class Listener : public ListenerThread {
 public:
  bool wait_ended(std::chrono::duration<double> timeout) const override { return _ended.wait(timeout); }
  void mark_ended() { _ended.set(); }

 private:
  threading::Event _ended;
};

// Returns when the stop event is seen or on an operating-system error, which ends the listener for good.
void listen_loop(const std::function<void()>& on_activate, const threading::Event* stop_event) {
  const auto sock = get_socket();
  if (!sock) return;
  const auto stopped = [&] { return stop_event && stop_event->is_set(); };
  const auto fail = [&](int err) {
    if (!stopped()) logger().debug("activation listener: " + os_error_text(err));
  };
  char buf[READ_BUFFER];
  while (!stopped()) {
    pollfd pfd{*sock, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(READ_WAIT_S * 1000));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      return;
    }
    if (ready == 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // A datagram longer than the buffer is cut to its size here, which is then never the tag.
    const ssize_t got = ::recvfrom(*sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) {
      // A readiness that went away again (the socket is non-blocking) is no failure of the channel.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      fail(errno);
      return;
    }
    if (!is_activation_datagram(std::string_view(buf, static_cast<std::size_t>(got)))) continue;
    logger().info("Activation request received — showing manager window");
    try {
      on_activate();
    } catch (const std::system_error& e) {
      if (!stopped()) logger().debug(std::string("activation listener: ") + e.what());
      return;
    }
  }
}

}  // namespace

bool is_activation_datagram(std::string_view payload) { return payload == ACTIVATE_MSG; }

bool acquire() {
  file_io::Fd fd = new_udp_socket();
  const sockaddr_in addr = guard_address();
  // Default options: no SO_REUSEADDR, so a second bind of the port fails.
  const bool ok = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && [&] {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
  }();
  if (!ok) return false;
  HeldGuard& guard = held_guard();
  const std::lock_guard lock(guard.mutex);
  guard.fd = std::move(fd);
  return true;
}

std::optional<int> get_socket() {
  HeldGuard& guard = held_guard();
  const std::lock_guard lock(guard.mutex);
  if (!guard.fd) return std::nullopt;
  return guard.fd.get();
}

bool signal_existing_instance() {
  const file_io::Fd fd = new_udp_socket();
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(SEND_TIMEOUT_S);
  timeout.tv_usec = static_cast<suseconds_t>((SEND_TIMEOUT_S - static_cast<double>(timeout.tv_sec)) * 1e6);
  const sockaddr_in addr = guard_address();
  const bool ok = ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0 &&
                  ::sendto(fd.get(), ACTIVATE_MSG.data(), ACTIVATE_MSG.size(), 0,
                           reinterpret_cast<const sockaddr*>(&addr),
                           sizeof addr) == static_cast<ssize_t>(ACTIVATE_MSG.size());
  if (!ok) logger().debug("activate signal failed: " + os_error_text(errno));
  return ok;
}

std::shared_ptr<ListenerThread> start_activation_listener(std::function<void()> on_activate,
                                                          std::shared_ptr<const threading::Event> stop_event) {
  auto listener = std::make_shared<Listener>();
  // A failing callback ends this thread only, never the process.
  threading::start_background_thread(
      LISTENER_NAME,
      [listener, on_activate = std::move(on_activate), stop_event = std::move(stop_event)] {
        struct Ended {
          Listener& l;
          ~Ended() { l.mark_ended(); }
        } ended{*listener};
        listen_loop(on_activate, stop_event.get());
      },
      threading::print_uncaught);
  return listener;
}

}  // namespace singleton

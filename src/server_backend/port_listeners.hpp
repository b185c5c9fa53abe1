#pragma once
// Which processes listen on given TCP ports, and whether each is one of the system's own.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tcp_sockets.hpp"
#include "server_backend/server_backend.hpp"

namespace server_backend {

// One record per listening port and owning process, ordered by port, then PID. Absent or empty
// `ports` means DEFAULT_SERVER_PORTS. Never fails: without the process-statistics facility, or
// when the socket table cannot be read (logged as a warning), the answer is empty.
std::vector<PortListener> list_port_listeners(const std::optional<std::vector<int>>& ports = std::nullopt);

// The process is the server, the manager or a companion program, by name or executable path.
bool _is_kestrix_proc(const std::string& name, const std::string& exe);

namespace detail {

// The parts of the process-statistics facility that the listing uses.
struct ListenerFacility {
  std::function<bool()> available;
  // TCP sockets; may hold more than the listening sockets of the wanted ports. Throws on failure.
  std::function<std::vector<platform::TcpSocket>(const std::vector<int>& ports)> sockets;
  // (name, executable path) of a process. Throws on any failure.
  std::function<std::pair<std::string, std::string>(int pid)> inspect;
};

ListenerFacility system_listener_facility();

std::vector<PortListener> list_port_listeners_with(const std::optional<std::vector<int>>& ports,
                                                   const ListenerFacility& facility);

}  // namespace detail
}  // namespace server_backend

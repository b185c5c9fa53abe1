/*
 * Lists the processes listening on the server's TCP ports and marks which of them are the server's
 * own. The work goes through a ListenerFacility of three callables (availability, socket listing,
 * process inspection), so a different facility can be passed in. list_port_listeners builds the
 * system facility once, in a function-local static. Failures do not throw: unavailable statistics
 * or a failed listing give an empty list, and a process that cannot be inspected is still listed.
 */
#include "server_backend/server_backend.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "platform/proc_stats.hpp"

namespace server_backend {

// A name matches the known list after ASCII lower-casing; failing that, any "kestrix" in the
// lower-cased executable path counts.
bool _is_kestrix_proc(const std::string& name, const std::string& exe) {
  const std::string lower = text::ascii_lower(name);
  if (std::find(KESTRIX_PROCESS_NAMES.begin(), KESTRIX_PROCESS_NAMES.end(), lower) != KESTRIX_PROCESS_NAMES.end())
    return true;
  return text::ascii_lower(exe).find("kestrix") != std::string::npos;
}

namespace detail {

ListenerFacility system_listener_facility() {
  ListenerFacility f;
  f.available = [] { return platform::proc_stats_available(); };
  f.sockets = [](const std::vector<int>& ports) {
    // Only the listening sockets of the wanted ports need their holders looked up.
    platform::TcpQuery q;
    q.listening_only = true;
    q.local_ports = ports;
    return platform::tcp_sockets(q);
  };
  f.inspect = [](int pid) {
    const platform::Process proc(pid);
    std::string name = proc.name();
    std::string exe = proc.exe();
    return std::make_pair(std::move(name), std::move(exe));
  };
  return f;
}

std::vector<PortListener> list_port_listeners_with(const std::optional<std::vector<int>>& ports,
                                                   const ListenerFacility& facility) {
  // An absent or empty port list means the default ports; the list is sorted and freed of
  // duplicates so that binary_search can test membership below.
  const std::vector<int>& asked = ports && !ports->empty() ? *ports : DEFAULT_SERVER_PORTS;
  std::vector<int> wanted(asked.begin(), asked.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  std::vector<PortListener> out;
  try {
    if (!facility.available()) return out;
  } catch (...) {
    return out;
  }
  std::vector<platform::TcpSocket> sockets;
  try {
    sockets = facility.sockets(wanted);
  } catch (const std::exception& e) {
    logging::get_logger("server_backend").warning(std::string("listing TCP connections failed: ") + e.what());
    return out;
  } catch (...) {
    logging::get_logger("server_backend").warning("listing TCP connections failed: unknown error");
    return out;
  }

  std::set<std::pair<int, int>> seen;
  for (const auto& s : sockets) {
    // State and port are checked again here whatever filtering the facility did.
    if (s.state != platform::TcpState::LISTEN || !s.local) continue;
    const int port = s.local->port;
    if (!std::binary_search(wanted.begin(), wanted.end(), port)) continue;
    // A socket with no known owner is kept under PID 0 and not inspected; the (port, PID) set
    // drops repeated entries.
    const int pid = s.pid.value_or(0);
    if (!seen.insert({port, pid}).second) continue;
    std::string name, exe;
    if (pid != 0) {
      try {
        std::tie(name, exe) = facility.inspect(pid);
      } catch (...) {
        name = "(unavailable)";
        exe.clear();
      }
    }
    const bool own = _is_kestrix_proc(name, exe);
    out.push_back(PortListener{port, pid, std::move(name), std::move(exe), own});
  }
  // Sorting by port, then PID, makes the output order independent of the socket list's order.
  std::sort(out.begin(), out.end(), [](const PortListener& a, const PortListener& b) {
    return std::pair(a.port, a.pid) < std::pair(b.port, b.pid);
  });
  return out;
}

}  // namespace detail

std::vector<PortListener> list_port_listeners(const std::optional<std::vector<int>>& ports) {
  static const detail::ListenerFacility facility = detail::system_listener_facility();
  return detail::list_port_listeners_with(ports, facility);
}

}  // namespace server_backend

#pragma once
// The machine's TCP socket table (IPv4 and IPv6) with the processes that hold each socket.

#include <optional>
#include <string>
#include <vector>

#include "platform/proc_stats.hpp"

namespace platform {

enum class TcpState {
  CLOSED,
  LISTEN,
  SYN_SENT,
  SYN_RECEIVED,
  ESTABLISHED,
  FIN_WAIT1,
  FIN_WAIT2,
  CLOSE_WAIT,
  CLOSING,
  LAST_ACK,
  TIME_WAIT,
};

enum class IpFamily { IPV4, IPV6 };

struct Endpoint {
  std::string ip;  // textual address, "127.0.0.1" or "::1"
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

// One socket as held by one process. A socket that several processes hold (inherited or passed
// on) appears once per process; one whose holder is not visible to us appears once without pid.
struct TcpSocket {
  IpFamily family = IpFamily::IPV4;
  TcpState state = TcpState::CLOSED;
  std::optional<Endpoint> local;
  std::optional<Endpoint> remote;  // absent while not connected
  std::optional<int> pid;
};

struct TcpQuery {
  bool listening_only = false;                  // only sockets in the LISTEN state
  std::optional<std::vector<int>> local_ports;  // only these local ports; every port when absent
  bool owners = true;                           // find the holding processes
};

class SocketQueryError : public ProcStatsError {
 public:
  using ProcStatsError::ProcStatsError;
};

// The sockets that match `query`, in the system's order. Holders are looked up only for those.
// Throws SocketQueryError when the table cannot be read.
std::vector<TcpSocket> tcp_sockets(const TcpQuery& query = {});

namespace detail {
// The two readers behind tcp_sockets, the kernel's socket diagnostics first and the text tables
// of the process-table mount when those are not available. Without owners.
struct RawSocket {
  TcpSocket socket;
  unsigned long inode = 0;  // 0 for sockets no process can hold (time-wait, half-open)
};
std::vector<RawSocket> tcp_sockets_netlink(const TcpQuery& query);
std::vector<RawSocket> tcp_sockets_text(const TcpQuery& query);
}  // namespace detail

}  // namespace platform

/*
 * Checks platform::tcp_sockets against real sockets. HelperTree starts helper processes that
 * listen, the test connects to them over loopback, and each query is limited to the ports the test
 * made, so other sockets on the machine stay out of the results. The cases cover both address
 * families and which process holds each socket, including sockets no process holds and a listener
 * that a parent and its child share. They also cover the owners switch, agreement between
 * tcp_sockets_netlink and tcp_sockets_text, and the SocketQueryError raised when the text table
 * cannot be read.
 */
#include "platform/tcp_sockets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "proc_test_support.hpp"

namespace {

using namespace kxtest;
using platform::IpFamily;
using platform::TcpQuery;
using platform::TcpSocket;
using platform::TcpState;

// Builds a query for listeners on the given local ports only; every other TcpQuery field keeps its
// default.
TcpQuery listening_on(std::vector<int> ports) {
  TcpQuery q;
  q.listening_only = true;
  q.local_ports = std::move(ports);
  return q;
}

TEST(TcpSockets, ListenersOnBothFamiliesWithTheirHolder) {
  // The loop below expects both listeners on the one port that h.port() returns, one per family.
  HelperTree h(helper_program(), {"-l", "127.0.0.1:0", "-l", "::1:="});
  const int port = h.port();
  auto sockets = platform::tcp_sockets(listening_on({port}));
  ASSERT_EQ(sockets.size(), 2u);
  // Sorted so the two sockets line up with want, which lists IPV4 before IPV6.
  std::sort(sockets.begin(), sockets.end(), [](auto& a, auto& b) { return a.family < b.family; });
  const std::vector<std::pair<IpFamily, std::string>> want = {{IpFamily::IPV4, "127.0.0.1"}, {IpFamily::IPV6, "::1"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const TcpSocket& s = sockets[i];
    EXPECT_EQ(s.family, want[i].first);
    EXPECT_EQ(s.state, TcpState::LISTEN);
    ASSERT_TRUE(s.local);
    EXPECT_EQ(s.local->ip, want[i].second);
    EXPECT_EQ(s.local->port, port);
    EXPECT_FALSE(s.remote);
    EXPECT_EQ(s.pid, h.pid());
  }
}

// Other programs on this machine may have used one of our ephemeral ports a moment ago; their
// closing connections (time-wait) share the local port but not the remote one.
bool ours(const TcpSocket& s, const std::vector<int>& ports) {
  // A socket without a remote end, such as a listener, always counts. A connected one counts only
  // when its remote port is one of ours, so a time-wait from one of our ports to port 443 is
  // dropped unless 443 is in ports.
  return !s.remote || std::find(ports.begin(), ports.end(), s.remote->port) != ports.end();
}

TEST(TcpSockets, ConnectionsAndSocketsWithoutAVisibleHolder) {
  HelperTree server(helper_program(), {"-l", "127.0.0.1:0"});
  const int port = server.port();
  const int client = connect_loopback(port);
  const int client_port = bound_port(client);
  OwnerlessListener ownerless;

  TcpQuery q;
  // Covers the server's listener, both ends of the loopback connection and the ownerless listener.
  q.local_ports = std::vector<int>{port, client_port, ownerless.port()};
  // (local port, state, remote port, holder)
  std::set<std::tuple<int, TcpState, int, int>> got;
  for (const auto& s : platform::tcp_sockets(q)) {
    ASSERT_TRUE(s.local);
    if (!ours(s, *q.local_ports)) continue;
    // A missing remote becomes -1 and a missing holder becomes 0, so entries compare as plain
    // tuples against want.
    got.emplace(s.local->port, s.state, s.remote ? s.remote->port : -1, s.pid.value_or(0));
  }
  const std::set<std::tuple<int, TcpState, int, int>> want = {
      {port, TcpState::LISTEN, -1, server.pid()},
      // Not yet accepted by the server: no process holds it.
      {port, TcpState::ESTABLISHED, client_port, 0},
      {client_port, TcpState::ESTABLISHED, port, ::getpid()},
      {ownerless.port(), TcpState::LISTEN, -1, 0},
  };
  EXPECT_EQ(got, want);

  // Without owners nothing is looked up and nothing is attributed.
  q.owners = false;
  // Covers every socket of the same ports, the ownerless ones included.
  for (const auto& s : platform::tcp_sockets(q)) EXPECT_FALSE(s.pid);
  ::close(client);
}

TEST(TcpSockets, ASharedSocketIsListedForEachHolder) {
  // The child inherits the parent's listening socket.
  HelperTree h(helper_program(), {"-k", "-l", "127.0.0.1:0", "--", "-e", "60000"}, 2);
  std::set<int> holders;
  // Each holder gives an entry of its own. An entry without a holder would add 0 and make the sets
  // differ.
  for (const auto& s : platform::tcp_sockets(listening_on({h.port()}))) holders.insert(s.pid.value_or(0));
  const auto pids = h.pids();
  EXPECT_EQ(holders, std::set<int>(pids.begin(), pids.end()));
}

TEST(TcpSockets, KernelDiagnosticsAndTextTablesAgree) {
  HelperTree h(helper_program(), {"-l", "127.0.0.1:0", "-l", "::1:="});
  const int client = connect_loopback(h.port());
  TcpQuery q;
  q.local_ports = std::vector<int>{h.port(), bound_port(client)};
  // The inode is part of the key, so both readers must also agree on which kernel socket each row
  // stands for.
  auto key = [&q](const std::vector<platform::detail::RawSocket>& raw) {
    std::set<std::tuple<IpFamily, TcpState, std::string, int, std::string, int, unsigned long>> out;
    for (const auto& r : raw) {
      const auto& s = r.socket;
      if (!ours(s, *q.local_ports)) continue;
      out.emplace(s.family, s.state, s.local->ip, s.local->port, s.remote ? s.remote->ip : "",
                  s.remote ? s.remote->port : 0, r.inode);
    }
    return out;
  };
  const auto from_kernel = key(platform::detail::tcp_sockets_netlink(q));
  // Four: the two listeners and both ends of the one client connection.
  EXPECT_EQ(from_kernel.size(), 4u);
  EXPECT_EQ(from_kernel, key(platform::detail::tcp_sockets_text(q)));
  q.listening_only = true;
  EXPECT_EQ(key(platform::detail::tcp_sockets_netlink(q)), key(platform::detail::tcp_sockets_text(q)));
  // With listening_only set, only the two listeners remain.
  EXPECT_EQ(key(platform::detail::tcp_sockets_netlink(q)).size(), 2u);
  ::close(client);
}

TEST(TcpSockets, AnUnreadableTextTableIsAQueryFailure) {
  TempDir empty;
  // An empty folder as proc root has no table to read. EXPECT_THROW does not return on failure, so
  // the root is still set back to /proc below.
  platform::set_proc_root(empty.path());
  EXPECT_THROW(platform::detail::tcp_sockets_text({}), platform::SocketQueryError);
  platform::set_proc_root("/proc");
}

}  // namespace

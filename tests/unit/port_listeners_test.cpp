/*
 * Tests for finding which processes listen on TCP ports and whether each belongs to the product.
 * They run against real helper processes and against a facility of fake lambdas. Both paths go
 * through list_port_listeners_with, which takes the socket table from the facility, keeps only
 * listeners on the asked ports, looks each owner up and builds one sorted PortListener row for
 * each port and owner. Lookup and query failures are checked in the rows or in the log, and the
 * diagnostics report is checked for the row it prints.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/proc_stats.hpp"
#include "proc_test_support.hpp"
#include "server_backend/server_backend.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace kxtest;
using platform::IpFamily;
using platform::TcpSocket;
using platform::TcpState;
using server_backend::PortListener;

// A name must match one of the product's program names whole and in any case; otherwise the
// executable path must contain the brand in any case. An empty name or the "(unavailable)" marker
// is never the product's.
TEST(PortListeners, OwnProgramsByNameOrBrandInThePath) {
  struct Case {
    std::string name, exe;
    bool own;
  };
  const std::vector<Case> cases = {
      {"Kestrix.exe", "", true},
      {"KESTRIX.EXE", "", true},
      {"kestrix", "", true},
      {"ZozuvivUzazarUvidizo.exe", "", true},
      {"KestrixServerTray.exe", "", true},
      {"kestrixdevicebridge.exe", "", true},
      {"node", "C:\\Program Files\\KESTRIX\\bin\\node.exe", true},
      {"helper", "/opt/MyKestrixTools/helper", true},
      {"kestrix-old.exe", "", false},  // names match whole
      {"Kestrix.exe.bak", "/usr/bin/other", false},
      {"nginx", "/usr/sbin/nginx", false},
      {"", "", false},
      {"(unavailable)", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_backend::_is_kestrix_proc(c.name, c.exe), c.own) << c.name << " | " << c.exe;
  }
}

TEST(PortListeners, RealListenersOwnForeignAndWithoutOwner) {
  TempDir dir;
  const auto own_exe = copy_helper(dir.path(), "Kestrix");
  const auto foreign_exe = copy_helper(dir.path(), "kx_foreign");
  // One own process on two ports, one of them on both loopback addresses.
  HelperTree own(own_exe, {"-l", "127.0.0.1:0", "-l", "::1:=", "-l", "127.0.0.1:0"});
  HelperTree foreign(foreign_exe, {"-l", "127.0.0.1:0"});
  const int connection = connect_loopback(foreign.port());  // not a listener
  OwnerlessListener ownerless;
  // Ports 0 and 2 are the two distinct IPv4 listeners; the same process listening on one port over
  // both families still gives a single row.
  const int own1 = own.port(0), own2 = own.port(2), other = foreign.port();

  std::vector<PortListener> want = {
      {own1, own.pid(), "Kestrix", own_exe.string(), true},
      {own2, own.pid(), "Kestrix", own_exe.string(), true},
      {other, foreign.pid(), "kx_foreign", foreign_exe.string(), false},
      {ownerless.port(), 0, "", "", false},
  };
  // The listing answers rows sorted by port, so the expected rows are sorted the same way before
  // they are compared.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.port < b.port; });
  // Order and repetitions of the asked ports do not matter.
  EXPECT_EQ(server_backend::list_port_listeners(std::vector<int>{ownerless.port(), other, own2, own1, own2}), want);
  ::close(connection);
}

// The facility as the listing sees it, with a socket table and process lookups of our own.
server_backend::detail::ListenerFacility fake_facility(std::vector<TcpSocket> sockets) {
  server_backend::detail::ListenerFacility f;
  f.available = [] { return true; };
  // The asked ports are ignored here, so every row the listing leaves out shows that it filters
  // the table by port itself.
  f.sockets = [sockets](const std::vector<int>&) { return sockets; };
  f.inspect = [](int pid) -> std::pair<std::string, std::string> {
    // Both lookup failures show up in the answer as the name "(unavailable)" with an empty path,
    // not as an error.
    if (pid == 13) throw platform::NoSuchProcess(pid);
    if (pid == 14) throw platform::AccessDenied(pid);  // e.g. the path could not be read
    return {"proc" + std::to_string(pid), "/bin/proc" + std::to_string(pid)};
  };
  return f;
}

// Leaving out the port gives a socket with no local address; a given port is bound to the family's
// wildcard address.
TcpSocket sock(TcpState state, std::optional<int> port, std::optional<int> pid, IpFamily family = IpFamily::IPV4) {
  TcpSocket s;
  s.family = family;
  s.state = state;
  if (port) s.local = platform::Endpoint{family == IpFamily::IPV4 ? "0.0.0.0" : "::", *port};
  s.pid = pid;
  return s;
}

TEST(PortListeners, RecordsFromTheSocketTable) {
  const auto facility = fake_facility({
      sock(TcpState::LISTEN, 8080, 30), sock(TcpState::LISTEN, 80, 20),
      sock(TcpState::LISTEN, 8080, 30, IpFamily::IPV6),  // same process on the other family
      sock(TcpState::LISTEN, 8080, 10), sock(TcpState::ESTABLISHED, 80, 21),
      sock(TcpState::TIME_WAIT, 443, std::nullopt), sock(TcpState::LISTEN, std::nullopt, 22),  // no local address
      sock(TcpState::LISTEN, 443, std::nullopt), sock(TcpState::LISTEN, 443, 0), sock(TcpState::LISTEN, 80, 13),
      sock(TcpState::LISTEN, 80, 14), sock(TcpState::LISTEN, 9000, 40),  // not asked for
  });
  // Only LISTEN sockets with a local address count. An owner of 0 and no owner at all merge into
  // one row with PID 0, and the IPv6 twin of 8080/30 merges too. Rows sort by port and then by
  // PID, for example 80 gives 13, 14, 20. 9000 is absent, so with no ports or an empty list only a
  // default set of ports is asked.
  const std::vector<PortListener> defaults = {
      {80, 13, "(unavailable)", "", false},       {80, 14, "(unavailable)", "", false},
      {80, 20, "proc20", "/bin/proc20", false},   {443, 0, "", "", false},
      {8080, 10, "proc10", "/bin/proc10", false}, {8080, 30, "proc30", "/bin/proc30", false},
  };
  using server_backend::detail::list_port_listeners_with;
  EXPECT_EQ(list_port_listeners_with(std::nullopt, facility), defaults);
  EXPECT_EQ(list_port_listeners_with(std::vector<int>{}, facility), defaults);
  EXPECT_EQ(list_port_listeners_with(std::vector<int>{9000, 443}, facility),
            (std::vector<PortListener>{{443, 0, "", "", false}, {9000, 40, "proc40", "/bin/proc40", false}}));
}

TEST(PortListeners, AnOwnerThatEndedBeforeItsLookup) {
  int gone = 0;
  {
    // The helper is reaped when this scope ends, so by the time of the lookup its PID names no
    // running process.
    HelperTree h(helper_program(), {});
    gone = h.pid();
  }
  auto facility = server_backend::detail::system_listener_facility();
  facility.sockets = [gone](const std::vector<int>&) {
    return std::vector<TcpSocket>{sock(TcpState::LISTEN, 8080, gone)};
  };
  EXPECT_EQ(server_backend::detail::list_port_listeners_with(std::vector<int>{8080}, facility),
            (std::vector<PortListener>{{8080, gone, "(unavailable)", "", false}}));
}

TEST(PortListeners, FailuresGiveAnEmptyAnswer) {
  HelperTree own(helper_program(), {"-l", "127.0.0.1:0"});
  const std::vector<int> ports{own.port()};
  {
    // The facility cannot be loaded: nothing is logged.
    kxtest::LogCapture log;
    TempDir empty;
    platform::set_proc_root(empty.path() / "missing");
    EXPECT_TRUE(server_backend::list_port_listeners(ports).empty());
    // The real table is put back before the log is checked, so a failed assertion cannot leave
    // later tests without it.
    platform::set_proc_root("/proc");
    EXPECT_TRUE(log.lines().empty());
  }
  {
    // The socket query fails: one warning with the error's text.
    kxtest::LogCapture log;
    auto facility = server_backend::detail::system_listener_facility();
    facility.sockets = [](const std::vector<int>&) -> std::vector<TcpSocket> {
      throw platform::SocketQueryError("socket diagnostics refused: Permission denied");
    };
    EXPECT_TRUE(server_backend::detail::list_port_listeners_with(ports, facility).empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("WARNING server_backend: ", 0), 0u) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("socket diagnostics refused: Permission denied"), std::string::npos);
  }
  // With the real facility back, the same query finds the helper's one listener again.
  EXPECT_EQ(server_backend::list_port_listeners(ports).size(), 1u);
}

TEST(DiagnosticsReport, RowOfAnOwnerlessListener) {
  OwnerlessListener ownerless;
  server_backend::MonitorConfig cfg;
  cfg.health_url = "http://127.0.0.1:" + std::to_string(ownerless.port()) + "/health";
  cfg.health_urls = {cfg.health_url};
  cfg.logs_dir = "/nonexistent/logs";
  const std::vector<std::string> lines = server_backend::run_diagnostics(cfg);
  // A listener with no owner prints as PID 0 and is marked as not the product's.
  const std::string row = "  :" + std::to_string(ownerless.port()) + "  PID 0    [other]";
  EXPECT_NE(std::find(lines.begin(), lines.end(), row), lines.end()) << "no row \"" << row << "\"";
}

}  // namespace

// The PORTS tab: the table's rows and hint, the selection kept across renders, and killing the
// selected listener.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gui/action_support.hpp"
#include "gui/window/app_window.hpp"
#include "gui/window_support.hpp"
#include "support/health.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;

using gui::ServerManagerWindow;
using gui::Snapshot;
using server_backend::PortListener;

Snapshot with_ports(std::optional<std::vector<PortListener>> ports) {
  Snapshot s;
  s.ports = std::move(ports);
  return s;
}

// Walks the tree's top-level items in display order and returns each item's "-values" list, so a
// row compares as the column strings the window put there, e.g. {":80", "?", "?", "other", ""}.
std::vector<std::vector<std::string>> rows(ServerManagerWindow& w) {
  std::vector<std::vector<std::string>> out;
  for (const auto& item : probe(w).root.call({probe(w).ports_tree, "children", ""}).to_strings()) {
    out.push_back(probe(w).root.call({probe(w).ports_tree, "item", item, "-values"}).to_strings());
  }
  return out;
}

// Positions of the selected rows.
std::vector<int> selected(ServerManagerWindow& w) {
  std::vector<int> out;
  for (const auto& item : probe(w).root.call({probe(w).ports_tree, "selection"}).to_strings()) {
    // Each selected item id is turned into its position with the tree's "index" command, so the
    // tests compare positions rather than the tree's own item ids.
    out.push_back(probe(w).root.call({probe(w).ports_tree, "index", item}).to_int());
  }
  return out;
}

void select_rows(ServerManagerWindow& w, const std::vector<int>& positions) {
  // Positions index the current top-level items; items.at throws std::out_of_range for a position
  // past the last row, and an empty list sets an empty selection.
  const auto items = probe(w).root.call({probe(w).ports_tree, "children", ""}).to_strings();
  std::vector<std::string> chosen;
  for (int p : positions) chosen.push_back(items.at(static_cast<std::size_t>(p)));
  // The chosen ids go over as one Tcl list word, so "selection set" receives all of them at once.
  probe(w).root.call({probe(w).ports_tree, "selection", "set", gui::tk::Obj(chosen)});
}

std::string hint(ServerManagerWindow& w) { return probe(w).root.call({probe(w)._ports_hint, "cget", "-text"}).str(); }

// Field order is port, PID, process name, executable path, own flag; own picks the Kestrix name
// and path, otherwise the nginx pair, and the flag follows own.
PortListener listener(int port, int pid, bool own = true) {
  return {port, pid, own ? "Kestrix" : "nginx", own ? "/opt/kestrix/Kestrix" : "/usr/sbin/nginx", own};
}

TEST(PortsTab, RowsAndHint) {
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  // A PID of 0 with empty name and path, a foreign process with a path, and an own one without a
  // path: the PID and name columns show "?" for the first, and the fourth column reads "other"
  // unless the listener is marked as own.
  probe(w)._render_ports(with_ports(std::vector<PortListener>{
      {80, 0, "", "", false}, {443, 321, "nginx", "/usr/sbin/nginx", false}, {8080, 77, "Kestrix", "", true}}));
  EXPECT_EQ(rows(w), (std::vector<std::vector<std::string>>{{":80", "?", "?", "other", ""},
                                                            {":443", "321", "nginx", "other", "/usr/sbin/nginx"},
                                                            {":8080", "77", "Kestrix", "Kestrix", ""}}));
  EXPECT_EQ(hint(w), "3 listener(s)");
  EXPECT_EQ(probe(w)._port_listeners.size(), 3u);

  // A missing list (nullopt) and an empty list must both clear the rows and the stored listeners
  // and show the same hint.
  for (const auto& empty : {std::optional<std::vector<PortListener>>{}, std::optional(std::vector<PortListener>{})}) {
    probe(w)._render_ports(with_ports(empty));
    EXPECT_TRUE(rows(w).empty());
    EXPECT_EQ(hint(w), "No listeners on Kestrix ports");
    EXPECT_TRUE(probe(w)._port_listeners.empty());
  }
}

TEST(PortsTab, SelectionFollowsTheProcessAcrossRenders) {
  struct Case {
    const char* name;
    std::vector<PortListener> before;
    std::vector<int> select;
    std::vector<PortListener> after;
    std::vector<int> selected_after;
  };
  // Each case renders "before", selects rows by position, renders "after", and expects the
  // selection to follow the PID of the first selected row: PID 100 moves from row 0 to row 1, a
  // PID that is gone or is 0 leaves nothing selected, and PID 7 on rows 0 and 2 ends on row 2.
  const Case cases[] = {
      {"a new listener sorts in front", {listener(8080, 100)}, {0}, {listener(80, 50), listener(8080, 100)}, {1}},
      {"the process no longer listens", {listener(80, 100), listener(8080, 200)}, {1}, {listener(80, 100)}, {}},
      {"a row without PID is not selected again",
       {listener(80, 0), listener(443, 5)},
       {0},
       {listener(80, 0), listener(443, 5)},
       {}},
      {"one process on two ports ends on its last row",
       {listener(80, 7)},
       {0},
       {listener(80, 7), listener(443, 9), listener(8080, 7)},
       {2}},
      {"the first selected row decides",
       {listener(80, 1), listener(443, 2)},
       {0, 1},
       {listener(80, 1), listener(443, 2)},
       {0}},
      {"no selection stays none", {listener(80, 1)}, {}, {listener(80, 1)}, {}},
  };
  // One window serves every case; each case's first render and select_rows replace what the
  // previous case left selected.
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  for (const auto& c : cases) {
    probe(w)._render_ports(with_ports(c.before));
    select_rows(w, c.select);
    probe(w)._render_ports(with_ports(c.after));
    EXPECT_EQ(selected(w), c.selected_after) << c.name;
  }
}

TEST(PortsTab, KillNeedsASelectedRowWithAPid) {
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  kxtest::StatusLog log(w);
  kxtest::Boxes boxes;
  boxes.install(w);
  // The kill button's widget path is the PORTS tab's path plus ".buttons.kill"; press invokes it
  // as a click would.
  const std::string kill = probe(w)._tab_ports + ".buttons.kill";

  // Row 0 has PID 0 and row 1 a real PID, so the two presses below reach two different refusals:
  // no selection, then a selected row without a PID.
  probe(w)._render_ports(with_ports(std::vector<PortListener>{listener(80, 0), listener(443, 12345)}));
  kxtest::press(w, kill);
  EXPECT_EQ(log.texts.back(), "Select a row in the ports table first");
  select_rows(w, {0});
  kxtest::press(w, kill);
  EXPECT_EQ(log.texts.back(), "No PID for that listener (need admin to see it?)");
  // Each refusal writes exactly one status text and opens no message box.
  EXPECT_EQ(log.texts.size(), 2u);
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST(PortsTab, ForeignProcessIsKilledOnlyWhenConfirmed) {
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  kxtest::StatusLog log(w);
  kxtest::Boxes boxes;
  boxes.install(w);
  kxtest::Sleeper first, second;
  ASSERT_TRUE(first.alive() && second.alive());
  const std::string kill = probe(w)._tab_ports + ".buttons.kill";
  // Both rows are marked as not own; the first has no path, which the question below shows as
  // "Path: unknown".
  probe(w)._render_ports(with_ports(std::vector<PortListener>{{8080, first.pid(), "sleep", "", false},
                                                              {8443, second.pid(), "sleep", "/bin/sleep", false}}));
  // Both rows are selected, but only the first (port 8080) is asked about and killed.
  select_rows(w, {0, 1});

  // Declining the question opens one warning-icon question box and writes no status text.
  boxes.answer = false;
  kxtest::press(w, kill);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].kind, "question");
  EXPECT_TRUE(boxes.boxes[0].warning_icon);
  EXPECT_EQ(boxes.boxes[0].title, "Kill non-Kestrix process");
  EXPECT_EQ(boxes.boxes[0].text, "sleep (PID " + std::to_string(first.pid()) +
                                     ") on port :8080 is NOT a Kestrix process.\n\nPath: unknown\n\nKill it anyway?");
  EXPECT_TRUE(log.texts.empty()) << "declining writes no status text";

  // Accepting reports "in progress…" at once; the result is written later, so the event loop is
  // pumped for up to 30 s until a status text with the label and ": " appears.
  boxes.answer = true;
  kxtest::press(w, kill);
  const std::string label = "Kill PID " + std::to_string(first.pid());
  EXPECT_EQ(log.texts.back(), label + " in progress…");
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return log.has(label + ": "); }, 30s));
  EXPECT_EQ(log.find(label + ": "), label + ": killed process tree PID " + std::to_string(first.pid()));
  EXPECT_FALSE(first.alive());
  EXPECT_TRUE(second.alive()) << "only the first selected row is killed";
  // Two boxes in all: the declined question and the accepted one.
  EXPECT_EQ(boxes.boxes.size(), 2u);
}

TEST(PortsTab, OwnServerIsKilledWithoutAQuestion) {
  kxtest::WindowEnv env;
  kxtest::TestServerOptions opts;
  opts.port = env.port;
  kxtest::TestServer server(opts);
  ServerManagerWindow w;
  kxtest::StatusLog log(w);
  kxtest::Boxes boxes;
  boxes.install(w);

  // The test server must show up as the only listener on its port and be flagged as Kestrix;
  // otherwise the kill would take the question path, and the failure message prints its executable
  // path.
  const auto listeners = server_backend::list_port_listeners(std::vector<int>{env.port});
  ASSERT_EQ(listeners.size(), 1u);
  ASSERT_TRUE(listeners[0].is_kestrix) << listeners[0].exe;
  probe(w)._render_ports(with_ports(listeners));
  EXPECT_EQ(rows(w).at(0).at(3), "Kestrix");
  select_rows(w, {0});
  kxtest::press(w, probe(w)._tab_ports + ".buttons.kill");
  const std::string label = "Kill PID " + std::to_string(server.pid());
  EXPECT_EQ(log.texts.back(), label + " in progress…");
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return log.has(label + ": "); }, 30s));
  EXPECT_EQ(log.find(label + ": "), label + ": killed process tree PID " + std::to_string(server.pid()));
  // An own process is killed without a box, and afterwards its health endpoint no longer answers
  // as healthy.
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_FALSE(kxtest::healthy(server.url("/health")));
}

}  // namespace

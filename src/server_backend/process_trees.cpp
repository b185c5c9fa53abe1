#include "server_backend/server_backend.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <thread>

#include "common/monotonic.hpp"
#include "common/text.hpp"
#include "platform/proc_stats.hpp"

namespace server_backend {

namespace {

// The descendants of `to_walk` that are not members yet. The root is walked first, then the
// others in the order they were found, parents before their children, and a member that an
// earlier walk of this call covered is not walked again: while the root runs, one walk of the
// whole tree finds everything.
std::vector<platform::Process> new_descendants(const platform::Process& root,
                                               const std::vector<platform::Process>& to_walk,
                                               std::map<int, platform::Process>& known) {
  std::vector<const platform::Process*> order;
  for (const platform::Process& p : to_walk) {
    if (p == root) order.insert(order.begin(), &p);
    else order.push_back(&p);
  }
  std::vector<platform::Process> found;
  std::set<int> covered;
  for (const platform::Process* member : order) {
    if (covered.count(member->pid())) continue;
    std::vector<platform::Process> below;
    try {
      below = member->descendants();
    } catch (...) {
      continue;  // ended meanwhile, or unreadable: what it started is looked for from the others
    }
    for (const platform::Process& p : below) {
      covered.insert(p.pid());
      auto k = known.find(p.pid());
      if (k != known.end() && k->second == p) continue;
      known.insert_or_assign(p.pid(), p);
      found.push_back(p);
    }
  }
  return found;
}

// Stops the tree and walks it again until a walk finds nothing new, so that no process the tree
// starts meanwhile is missed and none slips out as an orphan while its parent is killed. The first
// walk covers every member still running, since any of them may have started processes during
// the grace period; after that only the members the previous walk found, and those that could
// not be seen stopped, are walked: the others were stopped before their last walk, and a stopped
// process starts nothing. So each round costs what is new, not the whole tree, and a tree whose
// every member keeps forking is caught up with. False when the tree still grew after the last
// round.
bool hold_whole_tree(platform::ProcessSet& tree, const std::vector<platform::Process>& members,
                     std::vector<platform::Process> to_walk) {
  constexpr int kRounds = 8;
  std::map<int, platform::Process> known;
  for (const platform::Process& p : members) known.insert_or_assign(p.pid(), p);
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<platform::Process> loose = tree.suspend(std::chrono::seconds(1));
    for (const platform::Process& p : loose) {
      if (std::find(to_walk.begin(), to_walk.end(), p) == to_walk.end()) to_walk.push_back(p);
    }
    std::vector<platform::Process> found = new_descendants(members.back(), to_walk, known);
    if (found.empty()) return true;
    tree.add(found);
    to_walk = std::move(found);
  }
  return false;
}

}  // namespace

ActionResult _taskkill_tree(int pid) {
  const std::string id = std::to_string(pid);
  const CommandOutput r = _run({"taskkill", "/F", "/T", "/PID", id});
  return {r.code == 0, r.out.empty() ? "taskkill /F /T /PID " + id : r.out};
}

ActionResult kill_process_tree(int pid, std::chrono::duration<double> grace_seconds) {
  if (pid <= 0) return {false, "invalid PID"};
  if (pid == platform::current_process_id()) return {false, "refusing to kill the Server Manager itself"};
  if (!platform::proc_stats_available()) return _taskkill_tree(pid);

  std::vector<platform::Process> procs;
  try {
    const platform::Process root(pid);
    try {
      procs = root.descendants();
    } catch (...) {
      procs.clear();
    }
    procs.push_back(root);
  } catch (const platform::NoSuchProcess&) {
    return {true, "PID " + std::to_string(pid) + " already gone"};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }

  // Every request goes out before the first wait, so a tree of any size costs one grace period.
  // What the tree starts during the grace period is found before the kill and killed with it.
  std::vector<platform::Process> alive;
  bool whole = true;
  try {
    platform::ProcessSet tree(procs);
    tree.terminate();
    alive = tree.wait(grace_seconds);
    if (!alive.empty()) {
      whole = hold_whole_tree(tree, procs, alive);
      tree.kill();
      alive = tree.wait(std::chrono::seconds(3));
    }
  } catch (...) {
    alive = procs;
  }
  if (!alive.empty() || !whole) return _taskkill_tree(pid);
  return {true, "killed process tree PID " + std::to_string(pid)};
}

ActionResult wait_ports_free(const std::vector<int>& ports, std::chrono::duration<double> timeout, bool kestrix_only) {
  const auto deadline = monotonic::deadline_after(timeout);
  std::vector<PortListener> busy;
  while (monotonic::Clock::now() < deadline) {
    busy.clear();
    for (auto& l : list_port_listeners(ports)) {
      if (l.is_kestrix || !kestrix_only) busy.push_back(std::move(l));
    }
    if (busy.empty()) return {true, "ports free"};
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::vector<std::string> parts;
  for (const auto& l : busy) {
    parts.push_back(":" + std::to_string(l.port) + " " + (l.name.empty() ? "PID " + std::to_string(l.pid) : l.name));
  }
  return {false, "ports still busy: " + text::join(parts, ", ")};
}

std::vector<std::string> _kill_stale_port_holders(const MonitorConfig& cfg) {
  std::vector<std::string> messages;
  for (const auto& l : list_port_listeners(monitored_ports(cfg))) {
    if (l.pid == 0) continue;
    const std::string port = std::to_string(l.port);
    if (l.is_kestrix) {
      messages.push_back("port :" + port + ": " + kill_process_tree(l.pid).message);
    } else {
      messages.push_back("port :" + port + " held by " + l.name + " (PID " + std::to_string(l.pid) +
                         ") \u2014 not Kestrix, left running");
    }
  }
  return messages;
}

std::vector<std::string> _clear_stale_port_holders(const MonitorConfig& /*cfg*/, int port,
                                                   const std::set<int>& exclude_pids) {
  std::vector<std::string> messages;
  bool killed_any = false;
  for (const auto& l : list_port_listeners(std::vector<int>{port})) {
    if (!l.is_kestrix || l.pid == 0 || exclude_pids.count(l.pid)) continue;
    messages.push_back(kill_process_tree(l.pid).message);
    killed_any = true;
  }
  if (killed_any) wait_ports_free({port}, std::chrono::seconds(8), true);
  return messages;
}

}  // namespace server_backend

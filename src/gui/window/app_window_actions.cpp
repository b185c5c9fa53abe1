// Server actions (start, stop, restart, force stop, kill of a port listener) one at a time on
// threads of their own, the health check, and the PORTS table.

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.hpp"
#include "gui/action_runner.hpp"
#include "gui/window/app_window.hpp"
#include "gui/window/text_view_bounds.hpp"

namespace gui {

using server_backend::ActionResult;

// The backend is read through _current_backend() when the action body runs, not when this lambda
// is built. The same holds for _stop, _restart and _force_stop.
void ServerManagerWindow::_start() {
  _run_action([this] { return server_backend::start_service(_current_backend()); }, "Start");
}

void ServerManagerWindow::_stop() {
  _run_action([this] { return server_backend::stop_service(_current_backend()); }, "Stop");
}

void ServerManagerWindow::_restart() {
  _run_action([this] { return server_backend::restart_service(_current_backend()); }, "Restart");
}

void ServerManagerWindow::_force_stop() {
  const bool yes = dialogs.ask_yes_no(
      "Force stop all",
      "Stop the service AND kill every Kestrix server process, then wait for the ports to free?\n\n"
      "Use this when a normal stop leaves the ports blocked.",
      false);
  // Declining returns before _run_action is called, so no action starts and the busy flag is left
  // alone.
  if (!yes) return;
  _run_action([this] { return server_backend::force_stop_all(_current_backend()); }, "Force stop");
}

void ServerManagerWindow::_check_health() {
  // The URLs are copied into a local so that the worker lambda captures its own copy by value and
  // never reads cfg while it runs.
  const std::vector<std::string> urls = cfg.health_urls;
  try {
    // The worker only probes and formats. The box is shown through _ui, so the dialog is never
    // touched from the worker thread.
    _start_thread("", [this, urls] {
      const auto r = server_backend::probe_health_candidates(urls, std::chrono::seconds(5));
      const std::string text = bounded_message_text(r.ok ? "OK (" + r.url + ")" : r.detail);
      _ui([this, text] { dialogs.info("Health check", text); });
    });
  } catch (const std::system_error& e) {
    // The check could not be made: told in the box a failed check gives.
    dialogs.info("Health check", e.what());
  }
}

void ServerManagerWindow::_run_action(std::function<ActionResult()> fn, const std::string& label) {
  // Only one action runs at a time: _action_busy is handed to start_one_action, which reports busy
  // instead of starting a second one. The thread is named from the label, so "Force stop" runs as
  // "mgr-force stop".
  const ActionStart start = start_one_action(
      _action_busy,
      [this](const std::string& name, std::function<void()> body) { _start_thread(name, std::move(body)); },
      "mgr-" + text::ascii_lower(label), std::move(fn),
      [this, label](const ActionResult& result) {
        // The completion callback sets both events and then queues _after_action through _ui. The
        // label and result are captured by value because the callback runs after this call has
        // returned.
        _redetect_backend.set();
        _poll_wake.set();
        _ui([this, label, result] { _after_action(label, result.ok, result.message); });
      });
  // "busy" and "started" only change the status bar. On "started", the bar is later overwritten by
  // _after_action with the action's outcome.
  switch (start.state) {
    case ActionStart::State::busy: _set_status_bar(label + ": another action is still running…"); return;
    // Reported as a failed action: the operator would otherwise see nothing happen.
    case ActionStart::State::not_started: _after_action(label, false, start.error); return;
    case ActionStart::State::started: _set_status_bar(label + " in progress…"); return;
  }
}

// Success and failure both end up in the status bar. Only a failure also opens a warning box.
void ServerManagerWindow::_after_action(const std::string& label, bool ok, const std::string& msg) {
  _set_status_bar(label + ": " + msg);
  // The message can be a command's whole output; the box shows a message's worth of it.
  if (!ok) dialogs.warning(label, bounded_message_text(msg));
}

namespace {

// The listener shown in the first selected row, when the selection maps to one.
std::optional<server_backend::PortListener> selected_listener(tk::Interp& tk, const std::string& tree,
                                                              const std::vector<server_backend::PortListener>& rows) {
  try {
    const auto selection = tk.call({tree, "selection"}).to_strings();
    if (selection.empty()) return std::nullopt;
    // The treeview index is the row's position among the top-level items. It matches rows only
    // because _render_ports inserts one item per listener, in the vector's order.
    const int index = tk.call({tree, "index", selection.front()}).to_int();
    // A negative index, or one past the vector's end, means the table and the list disagree. That
    // case is treated like having no selection.
    if (index < 0 || static_cast<std::size_t>(index) >= rows.size()) return std::nullopt;
    return rows[static_cast<std::size_t>(index)];
  } catch (const tk::TclError&) {
    return std::nullopt;
  }
}

}  // namespace

void ServerManagerWindow::_kill_selected_listener() {
  // An empty selection gets a hint in the status bar. A selection that still fails to map to a row
  // (next check) is dropped without a message.
  if (root.call({ports_tree, "selection"}).to_strings().empty()) {
    _set_status_bar("Select a row in the ports table first");
    return;
  }
  const auto listener = selected_listener(root, ports_tree, _port_listeners);
  if (!listener) return;
  // A PID of 0 means no PID is known for the row. The table shows it as "?", and there is nothing
  // to kill.
  if (listener->pid == 0) {
    _set_status_bar("No PID for that listener (need admin to see it?)");
    return;
  }
  const int pid = listener->pid;
  // Only rows not flagged is_kestrix need confirmation. An empty exe path is shown as "unknown" in
  // the question.
  if (!listener->is_kestrix) {
    const std::string question = listener->name + " (PID " + std::to_string(pid) +
                                 ") on port :" + std::to_string(listener->port) +
                                 " is NOT a Kestrix process.\n\nPath: " +
                                 (listener->exe.empty() ? std::string("unknown") : listener->exe) +
                                 "\n\nKill it anyway?";
    if (!dialogs.ask_yes_no("Kill non-Kestrix process", question, true)) return;
  }
  // Only the PID is captured, not the listener, so the worker does not depend on _port_listeners,
  // which _render_ports replaces on each refresh. A PID of 4321 runs as "Kill PID 4321", on thread
  // "mgr-kill pid 4321".
  _run_action([pid] { return server_backend::kill_process_tree(pid, std::chrono::seconds(5)); },
              "Kill PID " + std::to_string(pid));
}

void ServerManagerWindow::_render_ports(const Snapshot& snap) {
  // A snapshot with no port data clears the table, and the hint then says there are no listeners.
  std::vector<server_backend::PortListener> ports = snap.ports ? *snap.ports
                                                               : std::vector<server_backend::PortListener>{};

  // The selected row's process, looked up in the list the table shows now.
  int keep_pid = 0;
  // The selection must be read before _port_listeners is replaced, because selected_listener maps
  // the row index against the old list. It is kept by PID because rows can move: a selected PID
  // 4321 that was row 2 and is now row 0 stays selected.
  if (const auto selected = selected_listener(root, ports_tree, _port_listeners)) keep_pid = selected->pid;

  _port_listeners = ports;
  // All top-level items are deleted in one call, with the list of children passed as a single
  // argument.
  root.call({ports_tree, "delete", root.call({ports_tree, "children", ""})});
  for (const auto& l : _port_listeners) {
    const std::vector<std::string> values{":" + std::to_string(l.port), l.pid ? std::to_string(l.pid) : "?",
                                          l.name.empty() ? "?" : l.name, l.is_kestrix ? "Kestrix" : "other", l.exe};
    const std::string item = root.call({ports_tree, "insert", "", "end", "-values", tk::Obj(values)}).str();
    // "selection set" replaces the selection. If one PID listens on two ports, the last of its
    // rows ends up selected.
    if (keep_pid != 0 && l.pid == keep_pid) root.call({ports_tree, "selection", "set", item});
  }

  // The hint counts rows, so one process on two ports counts as two listeners.
  _set_label_text(_ports_hint, _port_listeners.empty() ? std::string("No listeners on Kestrix ports")
                                                       : std::to_string(_port_listeners.size()) + " listener(s)");
}

}  // namespace gui

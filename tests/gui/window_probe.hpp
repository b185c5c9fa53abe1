/*
 * Lets tests and benchmarks reach a ServerManagerWindow's private state and methods. A WindowProbe
 * binds a reference to each field it exposes when it is built, so reads and writes through it act
 * on the live window. Each operation simply forwards to the window's method of the same name.
 * probe() makes a fresh probe by value whenever it is called. Because a probe holds only
 * references, it must not outlive its window.
 */
#pragma once
// The tests' and benchmarks' way into a window's private part: the fields they look at or set,
// by reference, and the operations they drive, by name. Only what some test or benchmark uses
// is here; add to it as they need more.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/window/app_window.hpp"

namespace gui {

class WindowProbe {
 public:
  explicit WindowProbe(ServerManagerWindow& window) : w(window) {}

  // w must stay declared before every reference member. Members are initialized in declaration
  // order, and each later initializer reads through w.
  ServerManagerWindow& w;

  // --- fields ------------------------------------------------------------------------------
  tk::Interp& root = w.root;
  // cfg is a const reference, so tests can read the configuration but not change it through the
  // probe.
  const monitor_config::MonitorConfig& cfg = w.cfg;
  Dialogs& dialogs = w.dialogs;
  Event& _closing = w._closing;
  Event& _poll_wake = w._poll_wake;
  Event& _redetect_backend = w._redetect_backend;
  threading::Holder<const Snapshot>& _snapshot = w._snapshot;
  std::optional<tk::TimerId>& _log_tail_job = w._log_tail_job;
  // Like the other optional variables here, tests dereference this with ->, which needs the window
  // to have created it first.
  std::optional<tk::BoolVar>& _live_tail = w._live_tail;
  bool& _log_read_running = w._log_read_running;
  std::optional<bool>& _log_read_pending = w._log_read_pending;
  BoundedQueue<double>& _cpu_history = w._cpu_history;
  BoundedQueue<double>& _mem_history = w._mem_history;
  BoundedQueue<json::Value>& _seen_history_ts = w._seen_history_ts;
  std::vector<server_backend::PortListener>& _port_listeners = w._port_listeners;

  // Widgets (Tk path names) and their variables.
  std::optional<tk::StringVar>& status_var = w.status_var;
  // These path names are const, and tests build child widget paths from them, for example
  // _tab_diag + ".buttons.copy".
  const std::string& _nb = w._nb;
  const std::string& _tab_status = w._tab_status;
  const std::string& _tab_logs = w._tab_logs;
  const std::string& _tab_perf = w._tab_perf;
  const std::string& _tab_ports = w._tab_ports;
  const std::string& _tab_diag = w._tab_diag;
  const std::string& _tab_docker = w._tab_docker;
  const std::string& _tab_service = w._tab_service;
  const std::string& _tab_about = w._tab_about;
  const std::string& status_text = w.status_text;
  std::optional<tk::StringVar>& log_file_var = w.log_file_var;
  const std::string& _log_combo = w._log_combo;
  std::optional<tk::StringVar>& log_level_var = w.log_level_var;
  std::optional<tk::StringVar>& log_search_var = w.log_search_var;
  const std::string& log_text = w.log_text;
  std::map<std::string, std::pair<std::string, std::string>>& _perf_cards = w._perf_cards;
  const std::string& perf_canvas = w.perf_canvas;
  const std::string& perf_text = w.perf_text;
  const std::string& _perf_updated = w._perf_updated;
  const std::string& ports_tree = w.ports_tree;
  const std::string& _ports_hint = w._ports_hint;
  const std::string& diag_text = w.diag_text;
  const std::string& docker_status_text = w.docker_status_text;
  const std::string& docker_log_text = w.docker_log_text;
  const std::string& service_text = w.service_text;

  // --- operations --------------------------------------------------------------------------
  void _on_close() { w._on_close(); }
  // The callable is taken by value and moved on, so a temporary lambda passes through without an
  // extra copy.
  void _ui(std::function<void()> fn) { w._ui(std::move(fn)); }
  void _set_status_bar(const std::string& msg) { w._set_status_bar(msg); }
  // The backend is returned by value, so each call reflects the window's current choice, for
  // example PROCESS before and WINDOWS_SERVICE after a refresh.
  server_backend::ServerBackend _current_backend() const { return w._current_backend(); }
  void _start_thread(const std::string& name, std::function<void()> body) { w._start_thread(name, std::move(body)); }
  void _replace_text(const std::string& widget, const std::string& text) { w._replace_text(widget, text); }

  void _request_refresh() { w._request_refresh(); }
  void _render_snapshot() { w._render_snapshot(); }
  void _render_status(const Snapshot& snap) { w._render_status(snap); }
  void _render_service(const Snapshot& snap) { w._render_service(snap); }
  void _render_perf(const Snapshot& snap) { w._render_perf(snap); }
  void _render_ports(const Snapshot& snap) { w._render_ports(snap); }
  void _redraw_chart() { w._redraw_chart(); }

  void _reset_log_tail() { w._reset_log_tail(); }
  void _schedule_log_tail() { w._schedule_log_tail(); }
  void _read_log_async(bool full) { w._read_log_async(full); }

  void _open_path(const std::filesystem::path& path) { w._open_path(path); }
  void _open_config() { w._open_config(); }
  void _open_logs_dir() { w._open_logs_dir(); }
  void _open_data() { w._open_data(); }
  void _open_install() { w._open_install(); }

  void _start() { w._start(); }
  void _check_health() { w._check_health(); }
  // The action callable and its label are handed through unchanged. The callable is moved, not
  // copied.
  void _run_action(std::function<server_backend::ActionResult()> fn, const std::string& label) {
    w._run_action(std::move(fn), label);
  }
  void _debug_pack() { w._debug_pack(); }
  void _run_diag() { w._run_diag(); }
  void _refresh_docker_async() { w._refresh_docker_async(); }
  void _show_diag(const std::vector<std::string>& lines) { w._show_diag(lines); }
  void _show_docker_status(const std::vector<std::string>& lines) { w._show_docker_status(lines); }
  void _show_docker_logs(const std::string& body) { w._show_docker_logs(body); }
};

// probe(w).field, probe(w)._operation(): found by argument lookup, so tests need no prefix.
inline WindowProbe probe(ServerManagerWindow& w) { return WindowProbe(w); }

}  // namespace gui

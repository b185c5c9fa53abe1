/*
 * Starts, stops, restarts and force-stops the server, either through the OS service manager chosen
 * by the backend's kind or as a child process spawned here. Each public call takes control_mutex
 * and dispatches on kind. The direct path keeps its spawned child in detail::PROCESS under
 * detail::state_mutex and finds server processes it did not start through find_server_pids.
 * Restart is a stop, a wait for the server port to be free and a start, all under one lock.
 */
#include "server_backend/control.hpp"

#include <mutex>
#include <set>
#include <system_error>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/this_process.hpp"
#include "server_backend/server_backend.hpp"
#include "server_backend/state.hpp"

extern char** environ;

namespace server_backend {
namespace fs = std::filesystem;

namespace {

// Start, stop, restart and force stop exclude each other whoever calls them; recursive because
// a restart and a force stop are made of the others.
std::recursive_mutex control_mutex;

// Copies the pointer under the lock and tests it afterwards; a child that has ended gives null but
// stays stored until clear_child drops it.
std::shared_ptr<platform::ChildProcess> running_child() {
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    child = detail::PROCESS;
  }
  if (child && !child->has_ended()) return child;
  return nullptr;
}

void clear_child(const std::shared_ptr<platform::ChildProcess>& child) {
  std::lock_guard<std::mutex> lock(detail::state_mutex);
  // Drops the stored child only if it is still the same one, so a child stored by a start in
  // between is not lost.
  if (detail::PROCESS == child) detail::PROCESS.reset();
}

// Appends the final message to the kill reports: {"a"} and "Started" give "a; Started".
std::string joined(std::vector<std::string> parts, const std::string& last) {
  parts.push_back(last);
  return text::join(parts, "; ");
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path manager_dir() {
  const std::optional<fs::path> exe = platform::executable_path();
  // Empty when the executable cannot be told; _server_exe then skips this folder.
  return exe ? exe->parent_path() : fs::path();
}

ActionResult start_windows_service(const ServerBackend& backend, int port) {
  const std::string status = service_status(backend);
  if (status == "Running" || status == "Starting") return {true, "Service already " + text::ascii_lower(status)};
  // The service's own process, if it has one, is spared so that clearing stale port holders does
  // not kill it.
  std::vector<int> spared;
  if (auto pid = _service_pid(backend.service_name)) spared.push_back(*pid);
  const std::vector<std::string> kills = _clear_stale_port_holders(backend.cfg, port,
                                                                   std::set<int>(spared.begin(), spared.end()));
  const ActionResult r = _sc_control("start", backend.service_name);
  // The wait's outcome is ignored; the result reflects only the start command.
  if (r.ok) _wait_service_state(backend.service_name, "RUNNING", std::chrono::seconds(15));
  return {r.ok, joined(kills, r.message.empty() ? (r.ok ? "Started" : "Failed") : r.message)};
}

ActionResult run_manager_command(const std::string& tool, const std::string& action, const std::string& name,
                                 std::chrono::duration<double> timeout, const char* ok_text) {
  const CommandOutput r = _run({tool, action, name}, timeout);
  const bool ok = r.code == 0;
  // ok_text is used only when a successful command printed nothing; a failure's output becomes the
  // message.
  return {ok, r.out.empty() ? std::string(ok ? ok_text : "Failed") : r.out};
}

ActionResult start_direct(const ServerBackend& backend, int port) {
  const MonitorConfig& cfg = backend.cfg;
  // A live child of ours, then a server found among all processes, counts as already running
  // before any port is touched.
  if (running_child()) return {true, "Already running"};
  const std::vector<int> pids = find_server_pids(cfg);
  if (!pids.empty()) return {true, "Already running (external PID " + std::to_string(pids.front()) + ")"};

  const std::vector<std::string> kills = _clear_stale_port_holders(cfg, port, {});
  // After the stale holders are cleared, the first listener on the port that is not the server
  // blocks the start and is named in the message.
  for (const PortListener& l : list_port_listeners(std::vector<int>{port})) {
    if (l.is_kestrix) continue;
    const std::string holder = l.name.empty() ? "PID " + std::to_string(l.pid) : l.name;
    return {false,
            "Port :" + std::to_string(port) + " is used by " + holder + " \u2014 free it in the PORTS tab first"};
  }

  fs::path exe;
  try {
    exe = _server_exe(cfg);
  } catch (const ServerNotFound& e) {
    return {false, e.what()};
  }
  std::error_code ec;
  // A failure to create the logs folder stops the start, with the error's number, its text and the
  // folder in the message.
  fs::create_directories(cfg.logs_dir, ec);
  if (ec)
    return {false, "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + cfg.logs_dir.string() + "'"};

  // The child starts in the executable's folder, so its own path must not be relative to ours.
  const fs::path abs_exe = fs::absolute(exe, ec);
  std::vector<std::string> env;
  for (const auto& [k, v] : _process_env(cfg)) env.push_back(k + "=" + v);
  // If making the path absolute failed, the path as found serves as both the program and, by its
  // parent, the working folder.
  const platform::SpawnResult spawned = platform::spawn_in_own_session({ec ? exe.string() : abs_exe.string()},
                                                                       (ec ? exe : abs_exe).parent_path(), env);
  if (!spawned.child) return {false, spawned.error};
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    // Stored only after a successful spawn, so running_child sees it on the next start or stop.
    detail::PROCESS = spawned.child;
  }
  return {true,
          joined(kills, "Started " + exe.filename().string() + " (PID " + std::to_string(spawned.child->pid()) + ")")};
}

ActionResult stop_windows_service(const ServerBackend& backend) {
  const ActionResult r = _sc_control("stop", backend.service_name);
  std::string message = r.message;
  // Waits whether or not the stop command succeeded; only a service still not stopped has its
  // process tree killed and gets 5 s more.
  bool stopped = _wait_service_state(backend.service_name, "STOPPED", detail::STOP_WAIT_SECONDS);
  if (!stopped) {
    if (auto pid = _service_pid(backend.service_name)) {
      const ActionResult kill = kill_process_tree(*pid);
      stopped = _wait_service_state(backend.service_name, "STOPPED", std::chrono::seconds(5));
      message += "; forced: " + kill.message;
    }
  }
  if (stopped) return {true, message.empty() ? "Stopped" : message};
  // A service that reached STOPPED counts as success even if the stop command failed; otherwise
  // the command's own result is reported.
  return {r.ok, message.empty() ? "Stop requested (service still stopping)" : message};
}

ActionResult stop_direct(const ServerBackend& backend) {
  std::vector<std::string> messages;
  // The child's tree is killed and the child forgotten; servers found by find_server_pids are
  // killed too, and the result is success even with nothing to stop.
  if (auto child = running_child()) {
    messages.push_back(kill_process_tree(child->pid()).message);
    clear_child(child);
  }
  for (int pid : find_server_pids(backend.cfg)) messages.push_back(kill_process_tree(pid).message);
  if (messages.empty()) return {true, "No direct process to stop"};
  return {true, text::join(messages, "; ")};
}

}  // namespace

fs::path _server_exe(const MonitorConfig& cfg) {
  const fs::path own = manager_dir();
  // The install folder is searched first, then this program's folder, and in each the name with
  // ".exe" is tried first.
  for (const fs::path& dir : {cfg.install_dir, own}) {
    if (dir.empty()) continue;
    for (const char* name : {"Kestrix.exe", "Kestrix"}) {
      if (is_file(dir / name)) return dir / name;
    }
  }
  throw ServerNotFound("Kestrix server binary not found near " + cfg.install_dir.string());
}

std::vector<std::pair<std::string, std::string>> _process_env(const MonitorConfig& cfg) {
  // Settings that replace any inherited variable of the same name.
  const std::vector<std::pair<std::string, std::string>> ours = {
      {"KESTRIX_DATA_DIR", cfg.data_root.string()},
      {"KESTRIX_LOG_DIR", cfg.logs_dir.string()},
      {"KESTRIX_CONFIG_FILE", cfg.config_file.string()},
  };
  std::vector<std::pair<std::string, std::string>> env;
  // Entries without '=' are dropped; the settings are appended after the inherited ones, so each
  // of their keys appears once.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string key = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& o : ours) replaced = replaced || o.first == key;
    if (!replaced) env.emplace_back(std::move(key), entry.substr(eq + 1));
  }
  env.insert(env.end(), ours.begin(), ours.end());
  return env;
}

ActionResult start_service(const ServerBackend& backend) {
  std::lock_guard<std::recursive_mutex> serial(control_mutex);
  const int port = server_port(backend.cfg);
  switch (backend.kind) {
    case BackendKind::WINDOWS_SERVICE: return start_windows_service(backend, port);
    case BackendKind::SYSTEMD:
      return run_manager_command("systemctl", "start", backend.service_name, detail::CMD_TIMEOUT, "Started");
    case BackendKind::LAUNCHD:
      return run_manager_command("launchctl", "start", backend.service_name, detail::CMD_TIMEOUT, "Started");
    case BackendKind::PROCESS: break;
  }
  return start_direct(backend, port);
}

ActionResult stop_service(const ServerBackend& backend) {
  std::lock_guard<std::recursive_mutex> serial(control_mutex);
  switch (backend.kind) {
    case BackendKind::WINDOWS_SERVICE: return stop_windows_service(backend);
    case BackendKind::SYSTEMD:
      // Stop commands get STOP_WAIT_SECONDS plus 5 s before _run reports a time-out.
      return run_manager_command("systemctl", "stop", backend.service_name,
                                 detail::STOP_WAIT_SECONDS + std::chrono::seconds(5), "Stopped");
    case BackendKind::LAUNCHD:
      return run_manager_command("launchctl", "stop", backend.service_name,
                                 detail::STOP_WAIT_SECONDS + std::chrono::seconds(5), "Stopped");
    case BackendKind::PROCESS: break;
  }
  return stop_direct(backend);
}

ActionResult restart_service(const ServerBackend& backend) {
  // The recursive mutex lets stop_service and start_service take it again here, so no other
  // control call runs between the stop and the start.
  std::lock_guard<std::recursive_mutex> serial(control_mutex);
  const ActionResult stopped = stop_service(backend);
  const int port = server_port(backend.cfg);
  // If the port is still held after PORT_WAIT_SECONDS, stale holders are killed and 5 s more
  // allowed; the start is tried whatever that second wait gives.
  if (!wait_ports_free(std::vector<int>{port}, detail::PORT_WAIT_SECONDS).ok) {
    _kill_stale_port_holders(backend.cfg);
    wait_ports_free(std::vector<int>{port}, std::chrono::seconds(5));
  }
  const ActionResult started = start_service(backend);
  // ok comes from the start alone; both messages are kept.
  return {started.ok, "stop: " + stopped.message + " | start: " + started.message};
}

ActionResult force_stop_all(const ServerBackend& backend) {
  std::lock_guard<std::recursive_mutex> serial(control_mutex);
  std::vector<std::string> messages;
  // Only an OS-service backend is stopped through its manager; the kills below run for every kind.
  if (backend.uses_os_service()) messages.push_back(stop_service(backend).message);
  if (auto child = running_child()) {
    kill_process_tree(child->pid());
    clear_child(child);
  }
  for (int pid : find_server_pids(backend.cfg)) messages.push_back(kill_process_tree(pid).message);
  for (const PortListener& l : list_port_listeners(monitored_ports(backend.cfg))) {
    // Server listeners on any monitored port are killed, skipping those whose PID is 0.
    if (l.is_kestrix && l.pid != 0) messages.push_back(kill_process_tree(l.pid).message);
  }
  const ActionResult freed = wait_ports_free(monitored_ports(backend.cfg));
  messages.push_back(freed.message);
  std::vector<std::string> kept;
  for (auto& m : messages) {
    if (!m.empty()) kept.push_back(std::move(m));
  }
  // ok only if every monitored port became free; empty messages are left out of the joined text.
  return {freed.ok, text::join(kept, "; ")};
}

}  // namespace server_backend

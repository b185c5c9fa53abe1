/*
 * Runs the short commands behind server control, turning each into (exit code, text); the service
 * is started or stopped with "sc", retried through the elevation prompt when the plain run reports
 * denied access.
 */
#include "server_backend/server_backend.hpp"

#include <cstdio>

#include "common/text.hpp"
#include "platform/elevation.hpp"
#include "platform/process.hpp"

namespace server_backend {

CommandOutput _run(const std::vector<std::string>& args, std::chrono::duration<double> timeout) {
  const platform::CommandResult r = platform::run_command(args, timeout);
  if (r.timed_out) {
    char secs[64];
    // Whole seconds, so a 10-second limit reads "timed out after 10s: sc query <name>".
    std::snprintf(secs, sizeof secs, "%.0f", timeout.count());
    return {1, std::string("timed out after ") + secs + "s: " + text::join(args, " ")};
  }
  if (!r.error.empty()) return {1, r.error};
  return {r.exit_code, text::strip(r.out + r.err)};
}

ServerBackend detect_backend(const MonitorConfig& cfg) {
  const CommandOutput q = _run({"sc", "query", cfg.service_name}, detail::QUERY_TIMEOUT);
  // Any non-zero code, including a run that failed or timed out, selects the plain process
  // backend.
  const BackendKind kind = q.code == 0 ? BackendKind::WINDOWS_SERVICE : BackendKind::PROCESS;
  return ServerBackend{kind, cfg.service_name, cfg};
}

bool is_admin() { return platform::is_user_an_admin(); }

bool _looks_like_access_denied(int code, const std::string& out) {
  // A successful run is never treated as denied; the markers are matched in lower case anywhere in
  // the output.
  if (code == 0) return false;
  const std::string lower = text::ascii_lower(out);
  for (const char* marker : {"access is denied", "openservice failed 5", "failed 5:"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

ActionResult _run_sc_elevated(const std::string& action, const std::string& service_name) {
  const platform::ElevationResult r = platform::shell_execute_runas("sc", {action, service_name});
  if (!r.called) return {false, "elevation failed: " + r.error};
  // ShellExecute reports success with a value above 32; success here only means the elevated
  // command was issued, its exit code is not seen.
  if (r.code <= 32) return {false, "elevation refused (ShellExecute code " + std::to_string(r.code) + ")"};
  return {true, "sc " + action + " issued with elevation (UAC)"};
}

ActionResult _sc_control(const std::string& action, const std::string& service_name) {
  const CommandOutput r = _run({"sc", action, service_name}, detail::CMD_TIMEOUT);
  if (r.code == 0) return {true, r.out.empty() ? action + " issued" : r.out};
  // Elevation is offered only to a non-admin; an admin who is denied gets the plain failure text.
  if (_looks_like_access_denied(r.code, r.out) && !is_admin()) {
    const ActionResult elevated = _run_sc_elevated(action, service_name);
    if (elevated.ok) return elevated;
    return {false, r.out + "; " + elevated.message};
  }
  return {false, r.out.empty() ? "sc " + action + " failed" : r.out};
}

}  // namespace server_backend

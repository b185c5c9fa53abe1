#pragma once
// The command runner, backend detection, the elevation test and the service start and stop
// command with its elevated retry.

#include <chrono>
#include <string>
#include <vector>

namespace server_backend {

struct ServerBackend;
struct ActionResult;
struct CommandOutput;

// Runs a short command: (exit code, standard output then standard error, trimmed). A time-out
// or a failure to run gives exit code 1 and a text that says so.
CommandOutput _run(const std::vector<std::string>& args,
                   std::chrono::duration<double> timeout = std::chrono::seconds(10));

ServerBackend detect_backend(const monitor_config::MonitorConfig& cfg);

bool is_admin();

bool _looks_like_access_denied(int code, const std::string& out);

// (issued, message) of the elevated retry of an "sc" action.
ActionResult _run_sc_elevated(const std::string& action, const std::string& service_name);

// "sc" start or stop, retried through the elevation prompt when access is denied.
ActionResult _sc_control(const std::string& action, const std::string& service_name);

}  // namespace server_backend

#pragma once
#include "server_backend/server_backend.hpp"
// Which processes are the server, which one is the service's, and the server's status word.

#include <optional>
#include <string>
#include <vector>

namespace server_backend {

// Server processes found by name (ascending PID), then our own direct child while it runs.
std::vector<int> find_server_pids();
std::vector<int> find_server_pids(const monitor_config::MonitorConfig& cfg);
std::optional<int> find_server_pid();
std::optional<int> find_server_pid(const monitor_config::MonitorConfig& cfg);

// The PID that "sc queryex" reports for the service.
std::optional<int> _service_pid(const std::string& service_name);

// One status word: "Running", "Stopped", "Starting", "Stopping", "Unknown", "Not installed"
// for a service; "Running (direct)", "Running (external)", "Stopped (direct)" otherwise.
std::string service_status(const ServerBackend& backend);

// Polls the service until its query shows `want`; a failing query counts as "STOPPED".
bool _wait_service_state(const std::string& service_name, const std::string& want,
                         std::chrono::duration<double> timeout);

}  // namespace server_backend

#pragma once
#include "server_backend/server_backend.hpp"
// Supervision: a frozen server (a restart request from its hang watchdog, or a run of failed
// health checks while its process is alive) is restarted, rate-limited, and written to the
// watchdog log.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace server_backend {

// A supervision setting in the environment that is not a number.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One supervision step. Throws SettingError for a malformed setting.
ActionResult maybe_auto_restart_on_freeze(const ServerBackend& backend, bool health_ok);

std::optional<std::string> check_server_freeze(const monitor_config::MonitorConfig& cfg, bool health_ok,
                                               bool process_running);
std::optional<std::string> consume_restart_request(const monitor_config::MonitorConfig& cfg);
ActionResult _auto_restart_allowed(const monitor_config::MonitorConfig& cfg);
void _mgr_log(const monitor_config::MonitorConfig& cfg, const std::string& msg);

std::filesystem::path hang_dumps_dir(const monitor_config::MonitorConfig& cfg);
std::filesystem::path restart_request_file(const monitor_config::MonitorConfig& cfg);

}  // namespace server_backend

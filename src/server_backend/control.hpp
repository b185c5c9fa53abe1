#pragma once
#include "server_backend/server_backend.hpp"
// Starting, stopping, restarting and force-stopping the server.
//
// These four are serialised against each other, whoever calls them (window, tray or
// supervision): a restart holds the serialisation across its stop and its start.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace server_backend {

ActionResult start_service(const ServerBackend& backend);
ActionResult stop_service(const ServerBackend& backend);
ActionResult restart_service(const ServerBackend& backend);
ActionResult force_stop_all(const ServerBackend& backend);

// Thrown by _server_exe when no server executable is found.
class ServerNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::filesystem::path _server_exe(const monitor_config::MonitorConfig& cfg);
// The manager's environment with the server's three path variables set from `cfg`.
std::vector<std::pair<std::string, std::string>> _process_env(const monitor_config::MonitorConfig& cfg);

}  // namespace server_backend

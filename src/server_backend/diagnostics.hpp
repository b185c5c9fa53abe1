#pragma once
#include "server_backend/server_backend.hpp"
// The diagnostics report: health, the Hub and settings pages, port listeners, what a healthy
// server says of its network and system, and the installer's summary file.

#include <string>
#include <vector>

namespace server_backend {

std::vector<std::string> run_diagnostics(const monitor_config::MonitorConfig& cfg);

}  // namespace server_backend

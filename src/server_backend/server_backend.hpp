#pragma once
// Server control and supervision: how the server runs, its status, starting and stopping it,
// its ports, health, API, logs, metrics, diagnostics and Docker deployment. No UI, no threads.
//
// This header holds the shared records and constants; each concern declares its operations in
// a header of its own, all included here, so callers include this one file.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitor_config.hpp"

namespace server_backend {

using monitor_config::MonitorConfig;

enum class BackendKind { WINDOWS_SERVICE, SYSTEMD, LAUNCHD, PROCESS };

// "windows_service", "systemd", "launchd", "process".
std::string_view value(BackendKind kind);

struct ServerBackend {
  BackendKind kind;
  std::string service_name;
  MonitorConfig cfg;

  bool uses_os_service() const { return kind != BackendKind::PROCESS; }
};

struct PortListener {
  int port;
  int pid;  // 0 when the socket's owner is not visible
  std::string name;
  std::string exe;
  bool is_kestrix;

  bool operator==(const PortListener&) const = default;
};

// (success, message) of an action.
struct ActionResult {
  bool ok = false;
  std::string message;
};

// An ordered mapping of display texts (metrics, API readings).
using TextMapping = std::vector<std::pair<std::string, std::string>>;

// (exit code, output) of a command run through the runner.
struct CommandOutput {
  int code = 1;
  std::string out;
};

inline const std::vector<std::string> SERVER_PROCESS_NAMES{"kestrix.exe", "kestrix"};
inline const std::vector<std::string> KESTRIX_PROCESS_NAMES{"kestrix.exe", "kestrix", "zozuvivuzazaruvidizo.exe",
                                                            "kestrixservertray.exe", "kestrixdevicebridge.exe"};
inline const std::vector<int> DEFAULT_SERVER_PORTS{80, 443, 8080};

namespace detail {
inline constexpr std::chrono::duration<double> CMD_TIMEOUT{10.0};
inline constexpr std::chrono::duration<double> QUERY_TIMEOUT{5.0};
inline constexpr std::chrono::duration<double> HEALTH_TIMEOUT{2.0};
inline constexpr std::chrono::duration<double> API_TIMEOUT{3.0};
inline constexpr std::chrono::duration<double> STOP_WAIT_SECONDS{20.0};
inline constexpr std::chrono::duration<double> PORT_WAIT_SECONDS{15.0};
inline constexpr std::size_t TAIL_MAX_BYTES = 262144;
inline constexpr int DEFAULT_FREEZE_FAILS = 3;
inline constexpr double DEFAULT_RESTART_COOLDOWN_S = 90.0;
inline constexpr int DEFAULT_MAX_AUTO_RESTARTS_PER_HOUR = 4;
}  // namespace detail

}  // namespace server_backend

#include "server_backend/api.hpp"
#include "server_backend/commands.hpp"
#include "server_backend/control.hpp"
#include "server_backend/diagnostics.hpp"
#include "server_backend/docker.hpp"
#include "server_backend/health.hpp"
#include "server_backend/logs.hpp"
#include "server_backend/metrics.hpp"
#include "server_backend/observation.hpp"
#include "server_backend/port_listeners.hpp"
#include "server_backend/process_trees.hpp"
#include "server_backend/server_ports.hpp"
#include "server_backend/status.hpp"
#include "server_backend/supervision.hpp"

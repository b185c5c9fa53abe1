/*
 * Gives each backend kind its text name and defines the process-wide state that the other
 * server_backend files share under state_mutex.
 */
#include "server_backend/state.hpp"

#include "server_backend/server_backend.hpp"

namespace server_backend {

std::string_view value(BackendKind kind) {
  switch (kind) {
    case BackendKind::WINDOWS_SERVICE: return "windows_service";
    case BackendKind::SYSTEMD: return "systemd";
    case BackendKind::LAUNCHD: return "launchd";
    case BackendKind::PROCESS: return "process";
  }
  // Only a value outside the four enumerators reaches this line.
  return "process";
}

namespace detail {

std::mutex state_mutex;
std::shared_ptr<platform::ChildProcess> PROCESS;
int _freeze_fail_count = 0;
double _last_auto_restart_mono = 0.0;
std::vector<double> _auto_restart_times;
double _last_restart_request_mtime = 0.0;
bool DOCKER_CLI_MISSING = false;

}  // namespace detail
}  // namespace server_backend

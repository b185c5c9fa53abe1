#pragma once
// Process-wide state of server_backend. Every read and write happens under state_mutex, which
// is held only for the access itself: never while a command runs, a request waits or a step
// sleeps.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/process.hpp"

namespace server_backend::detail {

extern std::mutex state_mutex;

// The server process the manager started itself (direct start); null when none.
extern std::shared_ptr<platform::ChildProcess> PROCESS;
extern int _freeze_fail_count;
extern double _last_auto_restart_mono;
extern std::vector<double> _auto_restart_times;
extern double _last_restart_request_mtime;
extern bool DOCKER_CLI_MISSING;

}  // namespace server_backend::detail

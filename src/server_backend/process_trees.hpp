#pragma once
// Ending process trees, clearing stale holders of the server's ports and waiting for ports.

#include <set>
#include <string>
#include <vector>

#include "server_backend/server_backend.hpp"

namespace server_backend {

// Ends `pid` and all its descendants: terminate, then kill what is left after `grace_seconds`
// together with what the tree started meanwhile, then the system's tree-kill command for
// whatever survived. Success only when no member is left. Refuses the manager's own PID.
ActionResult kill_process_tree(int pid, std::chrono::duration<double> grace_seconds = std::chrono::seconds(5));

// The tree-kill command: "taskkill" "/F" "/T" "/PID" pid.
ActionResult _taskkill_tree(int pid);

// Polls the listeners of `ports` (empty: the default ports) every half second until none keeps
// a port busy or `timeout` passes. With `kestrix_only` only own listeners count.
ActionResult wait_ports_free(const std::vector<int>& ports,
                             std::chrono::duration<double> timeout = detail::PORT_WAIT_SECONDS,
                             bool kestrix_only = true);

// Ends every own process on the monitored ports; reports the foreign holders it leaves alone.
std::vector<std::string> _kill_stale_port_holders(const monitor_config::MonitorConfig& cfg);

// Ends the own holders of `port` other than `exclude_pids`, then gives the port a short time to
// become free.
std::vector<std::string> _clear_stale_port_holders(const monitor_config::MonitorConfig& cfg, int port,
                                                   const std::set<int>& exclude_pids);

}  // namespace server_backend

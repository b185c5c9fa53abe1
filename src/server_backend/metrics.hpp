#pragma once
#include "server_backend/server_backend.hpp"
// Display texts of the machine's and the server process's resource use.

namespace server_backend {

// "cpu_percent", "memory", "memory_percent", "disk", "disk_percent"; or only "error".
TextMapping system_metrics();

// "pid", "cpu", "memory", "threads", "uptime" of the first server process; only "status" when
// none runs; only "error" when it cannot be read.
TextMapping process_metrics(const monitor_config::MonitorConfig& cfg);

namespace detail {
// "1h 2m 5s" for an age of 3725.x seconds; a negative age is "0h 0m 0s".
std::string format_uptime(std::chrono::duration<double> age);
}  // namespace detail

}  // namespace server_backend

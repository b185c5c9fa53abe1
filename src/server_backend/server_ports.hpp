#pragma once
// The server's own port and the ports the manager watches, from the configured health URLs.

#include <optional>
#include <string>
#include <vector>

namespace server_backend {

int server_port(const monitor_config::MonitorConfig& cfg);
std::vector<int> monitored_ports(const monitor_config::MonitorConfig& cfg);

namespace detail {
// The TCP port a URL names (80 or 443 by its scheme when it names none, or names 0); absent
// when the URL cannot be read.
std::optional<int> url_port(const std::string& url);
}  // namespace detail

}  // namespace server_backend

/*
 * Builds the diagnostics report as a list of display lines. It gives a health verdict over the
 * configured health URLs, then the reachability of the Hub and settings pages under the API base,
 * then the listeners on the monitored ports. Only when health passed does it add the server's
 * network-discovery and system-info answers, and it ends with the post-install summary path if
 * that file exists. Each later section starts with an empty line and is left out when it has
 * nothing to show.
 */
#include <system_error>

#include "server_backend/server_backend.hpp"

namespace server_backend {

std::vector<std::string> run_diagnostics(const MonitorConfig& cfg) {
  std::vector<std::string> lines{"=== Kestrix diagnostics ==="};

  // An empty health_urls list falls back to the single health_url, so the probe list is never
  // empty.
  const std::vector<std::string> urls = cfg.health_urls.empty() ? std::vector<std::string>{cfg.health_url}
                                                                : cfg.health_urls;
  const CandidatesResult health = probe_health_candidates(urls);
  // health.url comes back empty only when the first URL given is itself empty, and cfg.health_url
  // then names the line.
  lines.push_back("Health " + (health.url.empty() ? cfg.health_url : health.url) + ": " +
                  (health.ok ? "OK" : health.detail));

  const std::string base = detail::api_base(cfg);
  for (const auto& [label, path] : {std::pair{"Hub", "/"}, std::pair{"Settings", "/settings.html"}}) {
    const std::string url = base + path;
    const ProbeResult page = _probe_url(url);
    lines.push_back(std::string(label) + " " + url + ": " + (page.ok ? "OK" : page.detail));
  }

  const std::vector<PortListener> listeners = list_port_listeners(monitored_ports(cfg));
  if (!listeners.empty()) {
    lines.emplace_back();
    lines.emplace_back("Port listeners:");
    for (const PortListener& l : listeners) {
      lines.push_back("  :" + std::to_string(l.port) + "  PID " + std::to_string(l.pid) + "  " + l.name + "  [" +
                      (l.is_kestrix ? "Kestrix" : "other") + "]");
    }
  }

  if (health.ok) {
    const TextMapping network = api_network_discovery(cfg);
    if (!network.empty()) {
      lines.emplace_back();
      lines.emplace_back("Network discovery:");
      for (const auto& [k, v] : network) lines.push_back("  " + k + ": " + v);
    }
    const TextMapping info = api_system_info(cfg);
    if (!info.empty()) {
      lines.emplace_back();
      lines.emplace_back("System info:");
      // Only these four keys are shown, in this fixed order, whatever order the server sent them
      // in; a key the server did not send is skipped.
      for (const char* key : {"uptime_seconds", "platform", "websocket_clients", "docker"}) {
        for (const auto& [k, v] : info) {
          if (k == key) {
            lines.push_back("  " + k + ": " + v);
            break;
          }
        }
      }
    }
  }

  const auto summary = cfg.logs_dir / "post-install-summary.txt";
  std::error_code ec;
  // The error_code overload keeps an unreadable logs folder from throwing, so it simply counts as
  // no summary.
  if (std::filesystem::is_regular_file(summary, ec)) {
    lines.emplace_back();
    lines.push_back("Post-install summary: " + summary.string());
  }
  return lines;
}

}  // namespace server_backend

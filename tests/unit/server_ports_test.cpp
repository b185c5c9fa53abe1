/*
 * Checks how a port is read from a health-check URL, and how the server's port and the list of
 * watched ports are derived from a MonitorConfig. url_port is tested alone on a table of URLs.
 * with_urls then builds configs whose primary URL and full URL list can differ, and server_port
 * and monitored_ports are checked on each of them.
 */
#include <gtest/gtest.h>

#include "server_backend/server_backend.hpp"

using namespace server_backend;

namespace {

// An explicit port from 1 to 65535 wins, and leading zeros are allowed. A missing, empty or zero
// port gives the scheme's default: 443 for https in any letter case, and 80 for anything else,
// even text that is not a URL. A sign, a space, a letter, a value over 65535 or an unclosed IPv6
// bracket gives no port.
TEST(UrlPort, Table) {
  struct Case {
    const char* url;
    std::optional<int> port;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/health", 8080},
      {"http://127.0.0.1/health", 80},
      {"https://127.0.0.1/health", 443},
      {"HTTPS://127.0.0.1/health", 443},
      {"ftp://host/x", 80},
      {"http://127.0.0.1:0/health", 80},
      {"https://127.0.0.1:0/health", 443},
      {"http://127.0.0.1:/health", 80},
      {"http://user:pw@host:81/", 81},
      {"http://[::1]:8443/health", 8443},
      {"http://[::1]/health", 80},
      {"http://127.0.0.1:65535/", 65535},
      {"http://127.0.0.1:70000/health", std::nullopt},
      {"http://127.0.0.1:-1/health", std::nullopt},
      {"http://127.0.0.1:8o/health", std::nullopt},
      {"http://127.0.0.1: 80/health", std::nullopt},
      {"http://127.0.0.1:+80/health", std::nullopt},
      {"http://127.0.0.1:000080/health", 80},
      {"http://[::1/health", std::nullopt},
      {"not a url", 80},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::url_port(c.url), c.port) << c.url;
}

// Sets the primary URL and the full list separately, so the two can disagree.
MonitorConfig with_urls(std::string primary, std::vector<std::string> all) {
  MonitorConfig cfg;
  cfg.health_url = std::move(primary);
  cfg.health_urls = std::move(all);
  return cfg;
}

TEST(MonitoredPorts, FromHealthUrls) {
  struct Case {
    MonitorConfig cfg;
    int server;
    std::vector<int> monitored;
  };
  // Ports from health_urls come first, in order and without repeats, with invalid ones dropped;
  // then 80, 443 and 8080 follow if they are not yet listed. For example, 8080, 80, 8443 gives
  // 8080, 80, 8443, 443. The server port comes from health_url alone, or 8080 when it has none,
  // and only an empty list brings health_url's port into the monitored list.
  const std::vector<Case> cases = {
      {with_urls("http://127.0.0.1:8080/health", {"http://127.0.0.1:8080/health", "http://127.0.0.1:80/health"}),
       8080,
       {8080, 80, 443}},
      {with_urls("http://127.0.0.1:9000/health", {"http://127.0.0.1:9000/health"}), 9000, {9000, 80, 443, 8080}},
      {with_urls("http://127.0.0.1:8080/health",
                 {"http://127.0.0.1:8080/health", "http://127.0.0.1:80/health", "https://127.0.0.1:8443/health"}),
       8080,
       {8080, 80, 8443, 443}},
      {with_urls("http://127.0.0.1:80/health", {"http://127.0.0.1:80/health"}), 80, {80, 443, 8080}},
      {with_urls("http://127.0.0.1:70000/health", {"http://127.0.0.1:70000/health", "http://127.0.0.1:80/health"}),
       8080,
       {80, 443, 8080}},
      {with_urls("http://127.0.0.1:-1/health", {"http://127.0.0.1:-1/health"}), 8080, {80, 443, 8080}},
      // An overridden primary URL moves the server port but not the monitored list.
      {with_urls("http://127.0.0.1:7000/health", {"http://127.0.0.1:8080/health"}), 7000, {8080, 80, 443}},
      {with_urls("http://127.0.0.1:9443/health", {"http://127.0.0.1:9443/health", "https://127.0.0.1:9443/health"}),
       9443,
       {9443, 80, 443, 8080}},
      {with_urls("http://127.0.0.1:7001/health", {}), 7001, {7001, 80, 443, 8080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.health_url);
    EXPECT_EQ(server_port(c.cfg), c.server);
    EXPECT_EQ(monitored_ports(c.cfg), c.monitored);
  }
}

}  // namespace

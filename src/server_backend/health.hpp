#pragma once
// Health probes: whether the server answers over HTTP. A health URL is healthy only on a last
// reply of exactly 200; an ordinary page is reachable on 200 to 399. The reply body is never
// read. Nothing here throws; every failure comes back as a false flag with a detail.

#include <chrono>
#include <string>
#include <vector>

namespace server_backend {

// (ok, detail): detail is "HTTP " and the last reply's status, or the client's failure text.
struct ProbeResult {
  bool ok = false;
  std::string detail;
};

// (ok, detail, url): the URL that answered 200, else the first URL given (or "" for none).
struct CandidatesResult {
  bool ok = false;
  std::string detail;
  std::string url;
};

ProbeResult probe_health(const std::string& url, std::chrono::duration<double> timeout = std::chrono::seconds(2));

// Probes the non-empty URLs in order, one at a time, and stops at the first healthy one.
CandidatesResult probe_health_candidates(const std::vector<std::string>& urls,
                                         std::chrono::duration<double> timeout = std::chrono::seconds(2));

// Reachability of a page (the Hub, the settings page).
ProbeResult _probe_url(const std::string& url, std::chrono::duration<double> timeout = std::chrono::seconds(2));

}  // namespace server_backend

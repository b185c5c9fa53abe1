/*
 * Implements the health and page probes as one GET each through platform::http_get, turning the
 * client's status or failure text into a ProbeResult. probe_health_candidates walks a list of URLs
 * using probe_health.
 */
#include "server_backend/server_backend.hpp"

#include "platform/http_client.hpp"

namespace server_backend {
namespace {

// One GET that stops at the last reply's status; (replied, status or failure text).
struct StatusProbe {
  bool replied = false;
  long status = 0;
  std::string error;
};

StatusProbe probe_status(const std::string& url, std::chrono::duration<double> timeout) {
  platform::HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  // The body is skipped, so only the status of the last reply decides either verdict.
  req.body = platform::HttpBody::skip;
  const platform::HttpResponse r = platform::http_get(req);
  return {r.replied, r.status, r.error};
}

std::string status_detail(long status) { return "HTTP " + std::to_string(status); }

}  // namespace

ProbeResult probe_health(const std::string& url, std::chrono::duration<double> timeout) {
  const StatusProbe p = probe_status(url, timeout);
  if (!p.replied) return {false, p.error};
  return {p.status == 200, status_detail(p.status)};
}

ProbeResult _probe_url(const std::string& url, std::chrono::duration<double> timeout) {
  const StatusProbe p = probe_status(url, timeout);
  if (!p.replied) return {false, p.error};
  return {p.status >= 200 && p.status < 400, status_detail(p.status)};
}

CandidatesResult probe_health_candidates(const std::vector<std::string>& urls, std::chrono::duration<double> timeout) {
  std::string last_detail = "no health URL configured";
  for (const std::string& url : urls) {
    if (url.empty()) continue;
    ProbeResult r = probe_health(url, timeout);
    if (r.ok) return {true, std::move(r.detail), url};
    last_detail = url + ": " + r.detail;
  }
  // On failure the url field is the first entry, even when that entry was empty and therefore
  // skipped.
  return {false, last_detail, urls.empty() ? std::string() : urls.front()};
}

}  // namespace server_backend

/*
 * Reads the server's JSON API: fetch_json does one GET and parse, and each reader builds its URL
 * on the base that detail::api_base cuts from the configured health URL, then reduces the reply to
 * text pairs or a list of samples. Each reader catches exceptions itself and falls back to a fixed
 * value.
 */
#include "server_backend/server_backend.hpp"

#include "common/text.hpp"
#include "platform/http_client.hpp"

namespace server_backend {
namespace {

// Limit, in code points, on the text of an object or array member in the status mapping.
constexpr std::size_t NESTED_TEXT_MAX = 200;

TextMapping members_as_text(const json::Value& obj) {
  TextMapping out;
  out.reserve(obj.members().size());
  for (const auto& [key, value] : obj.members()) out.emplace_back(key, json::to_text(value));
  return out;
}

// A failed fetch and a reply that is not an object both give an empty mapping, so the caller
// cannot tell them apart.
TextMapping object_or_empty(const std::string& url) {
  const FetchResult r = fetch_json(url);
  if (!r.ok || !r.value.is_object()) return {};
  return members_as_text(r.value);
}

}  // namespace

namespace detail {

std::string api_base(const MonitorConfig& cfg) {
  const std::string& url = cfg.health_url;
  const auto pos = url.rfind("/health");
  return pos == std::string::npos ? url : url.substr(0, pos);
}

}  // namespace detail

FetchResult fetch_json(const std::string& url, std::chrono::duration<double> timeout) {
  FetchResult out;
  try {
    platform::HttpRequest req;
    req.url = url;
    req.timeout = timeout;
    req.headers = {{"Accept", "application/json"}};
    req.body = platform::HttpBody::read_if_success;
    const platform::HttpResponse r = platform::http_get(req);
    if (!r.replied) {
      out.error = r.error;
      return out;
    }
    // A reply outside 200..299 is reported only by its status, as "HTTP 503"; its body is not
    // parsed.
    if (r.status < 200 || r.status >= 300) {
      out.error = "HTTP " + std::to_string(r.status);
      return out;
    }
    json::ParseResult parsed = json::parse_bytes(r.body);
    if (!parsed.ok) {
      out.error = parsed.error;
      return out;
    }
    out.ok = true;
    out.value = std::move(parsed.value);
  } catch (const std::exception& e) {
    // Memory for a huge reply, for instance.
    out.ok = false;
    // Reset so that a failed result holds only the default value, whichever step threw.
    out.value = json::Value();
    out.error = e.what();
  }
  return out;
}

TextMapping api_performance_status(const MonitorConfig& cfg) {
  try {
    const FetchResult r = fetch_json(detail::api_base(cfg) + "/api/performance/status");
    if (!r.ok) return {{"api", "unavailable"}};
    if (!r.value.is_object()) return {{"api", "invalid"}};
    // The "source" slot is made first; a server member of that name overwrites it below instead of
    // being added, so the key appears once and stays first.
    TextMapping out{{"source", "server API"}};
    for (const auto& [key, value] : r.value.members()) {
      std::string shown = json::to_text(value);
      if (value.is_object() || value.is_array()) shown = text::prefix_code_points(shown, NESTED_TEXT_MAX);
      if (key == "source") {
        out.front().second = std::move(shown);
      } else {
        out.emplace_back(key, std::move(shown));
      }
    }
    return out;
  } catch (const std::exception&) {
    return {{"api", "unavailable"}};
  }
}

std::vector<json::Value> api_performance_history(const MonitorConfig& cfg, int minutes) {
  try {
    const FetchResult r = fetch_json(detail::api_base(cfg) +
                                     "/api/performance/history?minutes=" + std::to_string(minutes));
    if (!r.ok) return {};
    if (r.value.is_array()) return r.value.items();
    if (!r.value.is_object()) return {};
    // Keys are tried in order, and the first that is present and not empty decides even when it is
    // no array, so {"history": 5, "samples": [...]} gives no samples.
    for (const char* key : {"history", "samples"}) {
      const json::Value* member = r.value.find(key);
      if (member && !member->is_empty()) {
        // The server sends an array here; anything else has no samples to show.
        return member->is_array() ? member->items() : std::vector<json::Value>{};
      }
    }
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

TextMapping api_system_info(const MonitorConfig& cfg) {
  try {
    return object_or_empty(detail::api_base(cfg) + "/api/system-info");
  } catch (const std::exception&) {
    return {};
  }
}

TextMapping api_network_discovery(const MonitorConfig& cfg) {
  try {
    return object_or_empty(detail::api_base(cfg) + "/api/system/network-discovery");
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace server_backend

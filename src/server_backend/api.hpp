#pragma once
// The server's JSON API under "/api/": one fetch that GETs and parses a reply, and four readers
// that reduce their resource to what the window and the diagnostics report show. None throws;
// a failure gives the reader's fixed fall-back value.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace server_backend {

// (ok, value) on success; on failure ok is false and `error` holds the failure's text.
struct FetchResult {
  bool ok = false;
  json::Value value;
  std::string error;
};

// GET with "Accept: application/json"; only a 2xx reply whose body is strict UTF-8 (no
// byte-order mark) holding one JSON value of any kind counts.
FetchResult fetch_json(const std::string& url, std::chrono::duration<double> timeout = std::chrono::seconds(3));

// "source": "server API" first, then every member as text (objects and arrays cut to 200
// characters); {"api": "unavailable"} when the fetch failed, {"api": "invalid"} for a reply
// that is not an object.
TextMapping api_performance_status(const MonitorConfig& cfg);

// The array the server sent, or the non-empty "history" (else "samples") array of an object;
// an empty sequence otherwise.
std::vector<json::Value> api_performance_history(const MonitorConfig& cfg, int minutes = 30);

// Every member of the reply's object as text; empty when the fetch failed or it is no object.
TextMapping api_system_info(const MonitorConfig& cfg);
TextMapping api_network_discovery(const MonitorConfig& cfg);

namespace detail {
// The API base: `health_url` cut before its last "/health", or the whole URL without one.
std::string api_base(const MonitorConfig& cfg);
}  // namespace detail

}  // namespace server_backend

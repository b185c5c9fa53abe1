/*
 * Tests the server_backend API readers against a local TestServer, which records each request as
 * one line and serves replies set per resource key, with an optional ".status" and ".mode" for
 * each key. The tests cover four layers: how api_base cuts the API base from the configured health
 * URL, which request each reader sends under that base, when fetch_json accepts a reply, and what
 * each reader returns. Every reader falls back to a fixed value instead of failing: {"api":
 * "unavailable"} or {"api": "invalid"} for the status reader, and empty results for the others.
 */
#include "server_backend/server_backend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/http_client.hpp"
#include "support/hostile_peer.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;

using server_backend::TextMapping;
namespace sb = server_backend;

// Both health_url and health_urls get the same URL, so these tests hold whichever of the two
// fields the base is taken from.
monitor_config::MonitorConfig cfg_with_health_url(const std::string& url) {
  monitor_config::MonitorConfig cfg;
  cfg.health_url = url;
  cfg.health_urls = {url};
  return cfg;
}

// Only the last path segment that starts with lower-case "health" is cut, together with what
// follows it. For example, "/health/x/health" keeps "/health/x", and "healthz" is cut like
// "health". "Health" and "/status" stay whole, and an empty URL gives an empty base.
TEST(ApiBase, CutsBeforeTheLastHealthSegment) {
  struct Case {
    const char* health_url;
    const char* base;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/health", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/health/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/health?verbose=1", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/healthz", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/kestrix/health", "http://127.0.0.1:8080/kestrix"},
      {"http://127.0.0.1:8080/health/x/health", "http://127.0.0.1:8080/health/x"},
      {"http://127.0.0.1:8080/status", "http://127.0.0.1:8080/status"},
      {"http://127.0.0.1:8080/Health", "http://127.0.0.1:8080/Health"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sb::detail::api_base(cfg_with_health_url(c.health_url)), c.base) << c.health_url;
  }
}

// Each reader sends exactly one GET asking for JSON. The history reader sends minutes=30 when no
// count is given.
TEST(ApiReaders, AskTheirResourcesUnderTheBaseForJson) {
  kxtest::TestServer srv;
  const auto cfg = cfg_with_health_url(srv.url("/health"));
  sb::api_performance_status(cfg);
  sb::api_performance_history(cfg);
  sb::api_performance_history(cfg, 5);
  sb::api_system_info(cfg);
  sb::api_network_discovery(cfg);
  const std::vector<std::string> expected{
      "GET /api/performance/status accept=application/json",
      "GET /api/performance/history?minutes=30 accept=application/json",
      "GET /api/performance/history?minutes=5 accept=application/json",
      "GET /api/system-info accept=application/json",
      "GET /api/system/network-discovery accept=application/json",
  };
  EXPECT_EQ(srv.requests(), expected);
}

// The server holds nothing under "/kestrix", so system info falls back to an empty mapping while
// the status reader falls back to "unavailable".
TEST(ApiReaders, PathAfterTheBaseIsKept) {
  kxtest::TestServer srv;
  // The API is asked below "/kestrix", where this server has nothing: every reader falls back.
  const auto below = cfg_with_health_url(srv.url("/kestrix/health"));
  EXPECT_EQ(sb::api_system_info(below), TextMapping{});
  // Without "/health" the whole URL is the base and the resource path follows it directly.
  const auto whole = cfg_with_health_url(srv.url("/status"));
  EXPECT_EQ(sb::api_performance_status(whole), (TextMapping{{"api", "unavailable"}}));
  const std::vector<std::string> expected{
      "GET /kestrix/api/system-info accept=application/json",
      "GET /status/api/performance/status accept=application/json",
  };
  EXPECT_EQ(srv.requests(), expected);
}

// An empty status leaves the server's default 200. A null text means only ok is checked, as for
// nesting whose rendering is too long to spell out.
struct FetchCase {
  const char* name;
  std::string body;
  std::string status;  // "" for 200
  bool ok;
  const char* text;  // to_text of the value when ok
};

// to_text renders values in a Python-like form: 2.50 becomes 2.5, 1e2 becomes 100.0 and null
// becomes None. A 204 fails even with a body, and so do a leading byte-order mark, a second value
// after the first, and nesting 100000 deep, while 100 levels pass.
TEST(FetchJson, AcceptsAnyJsonValueFromA2xxReplyOnly) {
  kxtest::TestServer srv;
  const FetchCase cases[] = {
      {"object", R"({"b": 1, "a": [2.50, null]})", "", true, "{'b': 1, 'a': [2.5, None]}"},
      {"array", "[1, 2]", "", true, "[1, 2]"},
      {"null", "null", "", true, "None"},
      {"text", R"("hello")", "", true, "hello"},
      {"number", "1e2", "", true, "100.0"},
      {"NaN and Infinity", "[NaN, Infinity, -Infinity]", "", true, "[nan, inf, -inf]"},
      {"201 is 2xx", "{}", "201", true, "{}"},
      {"surrounding white space", " \r\n\t{}\n", "", true, "{}"},
      {"404", "{}", "404", false, ""},
      {"500", "{}", "500", false, ""},
      {"204 has no body to parse", "{}", "204", false, ""},
      {"empty body", "", "", false, ""},
      {"malformed", "{\"a\": ", "", false, ""},
      {"two values", "{} {}", "", false, ""},
      {"invalid UTF-8", "\"\xFF\xFE\"", "", false, ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", "", false, ""},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), "", false, ""},
      {"moderate nesting", std::string(100, '[') + std::string(100, ']'), "", true, nullptr},
  };
  for (const auto& c : cases) {
    srv.set_reply("system-info", c.body);
    // The server keeps its settings between cases, so a status left by the 404 or 500 case must be
    // cleared before the next one.
    if (c.status.empty()) srv.clear("system-info.status");
    else srv.set("system-info.status", c.status);
    const sb::FetchResult r = sb::fetch_json(srv.url("/api/system-info"));
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.error;
    if (r.ok && c.text) {
      EXPECT_EQ(json::to_text(r.value), c.text) << c.name;
    }
    if (!r.ok) {
      EXPECT_FALSE(r.error.empty()) << c.name;
    }
  }
}

// The body is a JSON array of exactly HTTP_MAX_BODY_BYTES bytes. The loop adds samples while there
// is still room for one more sample, its ", " and the closing "]", which the +3 covers. Spaces
// then pad the body up to one byte short of the limit, and "]" fills that last byte.
TEST(FetchJson, ReadsABodyUpToTheLimitWholeAndFailsPastIt) {
  kxtest::TestServer srv;
  std::string body = "[";
  int n = 0;
  const std::string sample = R"({"timestamp": 1700000000, "cpu_percent": 12.5})";
  while (body.size() + sample.size() + 3 < platform::HTTP_MAX_BODY_BYTES) {
    if (n++) body += ", ";
    body += sample;
  }
  body.append(platform::HTTP_MAX_BODY_BYTES - body.size() - 1, ' ');
  body += "]";
  ASSERT_EQ(body.size(), platform::HTTP_MAX_BODY_BYTES);
  srv.set_reply("performance-history", body);
  const std::string url = srv.url("/api/performance/history?minutes=30");
  // What counts here is that nothing cuts the body; a loaded machine must not fail it on time.
  sb::FetchResult r = sb::fetch_json(url, 20s);
  ASSERT_TRUE(r.ok) << r.error;
  // Each sample is one object, so the item count equals n only if the whole body was read and
  // parsed.
  EXPECT_EQ(r.value.items().size(), static_cast<std::size_t>(n));

  // One trailing space keeps the JSON valid but makes the body limit + 1 bytes, so the failure can
  // come only from the size, with the exact message checked below.
  srv.set_reply("performance-history", body + " ");
  r = sb::fetch_json(url, 20s);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the reply's body is larger than " + std::to_string(platform::HTTP_MAX_BODY_BYTES) + " bytes");
}

// A redirect with a Location is followed, and one without a Location fails. Silence before the
// status and a body that stops halfway both fail with "timed out" inside the 500 ms limit.
TEST(FetchJson, FollowsRedirectsAndFailsOnSilenceAndStalledBodies) {
  kxtest::TestServer srv;
  srv.set_reply("system-info", R"({"platform": "linux"})");
  const std::string url = srv.url("/api/system-info");

  srv.set("system-info.mode", "redirect");
  auto r = sb::fetch_json(url, 2s);
  EXPECT_TRUE(r.ok) << r.error;

  srv.set("system-info.mode", "redirect-nolocation");
  EXPECT_FALSE(sb::fetch_json(url, 2s).ok);

  srv.set("system-info.mode", "hang");
  r = sb::fetch_json(url, 500ms);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;

  // Status and half the body arrive, then nothing: the body is read whole, so this times out.
  srv.set("system-info.mode", "stall-body");
  r = sb::fetch_json(url, 500ms);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;

  // Nothing listens on an unused port, so the connection itself fails. A URL without a scheme is
  // rejected as well.
  const std::string closed = "http://127.0.0.1:" + std::to_string(kxtest::unused_port()) + "/api/system-info";
  EXPECT_FALSE(sb::fetch_json(closed).ok);
  EXPECT_FALSE(sb::fetch_json("no scheme/api").ok);
}

// The status reader puts "source" first, as "server API" unless the reply brings its own. Members
// become text, and arrays and objects are cut to 200 characters, while a plain string of 1000
// characters is kept whole. A value that parses but is no object gives "invalid", and one that
// does not parse gives "unavailable".
TEST(ApiPerformanceStatus, SourceFirstThenEveryMemberAsText) {
  kxtest::TestServer srv;
  const auto cfg = cfg_with_health_url(srv.url("/health"));
  const std::string nested_long = "[\"" + std::string(300, 'x') + "\"]";
  // 250 three-byte characters: the cut counts characters, not bytes.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xE4\xB8\xAD";
  const std::string long_text(1000, 'y');

  struct Case {
    const char* name;
    std::string body;
    TextMapping expected;
  };
  const Case cases[] = {
      {"object",
       R"({"cpu": 2.50, "mem": 1e2, "up": true, "down": false, "none": null, "n": 7, "name": "k"})",
       {{"source", "server API"},
        {"cpu", "2.5"},
        {"mem", "100.0"},
        {"up", "True"},
        {"down", "False"},
        {"none", "None"},
        {"n", "7"},
        {"name", "k"}}},
      {"empty object", "{}", {{"source", "server API"}}},
      {"own source keeps the first place", R"({"a": 1, "source": "cache"})", {{"source", "cache"}, {"a", "1"}}},
      {"nested values cut to 200 characters",
       "{\"list\": " + nested_long + ", \"wide\": {\"k\": \"" + wide + "\"}, \"text\": \"" + long_text + "\"}",
       {{"source", "server API"},
        {"list", "['" + std::string(198, 'x')},
        {"wide", "{'k': '" +
                     [&] {
                       std::string s;
                       // The prefix "{'k': '" is 7 characters, and 193 wide characters bring the
                       // text to the 200-character cut, which is 579 bytes.
                       for (int i = 0; i < 193; ++i) s += "\xE4\xB8\xAD";
                       return s;
                     }()},
        {"text", long_text}}},
      {"array", "[1, 2]", {{"api", "invalid"}}},
      {"null", "null", {{"api", "invalid"}}},
      {"text", "\"ok\"", {{"api", "invalid"}}},
      {"number", "3", {{"api", "invalid"}}},
      {"not JSON", "{oops", {{"api", "unavailable"}}},
      {"byte-order mark", "\xEF\xBB\xBF{}", {{"api", "unavailable"}}},
  };
  for (const auto& c : cases) {
    srv.set_reply("performance-status", c.body);
    EXPECT_EQ(sb::api_performance_status(cfg), c.expected) << c.name;
  }
  // This is set after the loop so that every case above is served with 200.
  srv.set("performance-status.status", "404");
  EXPECT_EQ(sb::api_performance_status(cfg), (TextMapping{{"api", "unavailable"}}));
}

// An array reply is returned as it is. For an object, the first of "history" and "samples" whose
// value is not empty, false, zero, null or "" is chosen, and it counts only if it is an array. So
// {"history": {"a": 1}} gives [] rather than falling through to samples.
TEST(ApiPerformanceHistory, ArrayOrTheFirstNonEmptyOfHistoryAndSamples) {
  kxtest::TestServer srv;
  const auto cfg = cfg_with_health_url(srv.url("/health"));
  struct Case {
    const char* name;
    std::string body;
    const char* expected;  // to_text of the result as an array
  };
  const Case cases[] = {
      {"array unchanged", R"([{"ts": 1}, 2, "x"])", "[{'ts': 1}, 2, 'x']"},
      {"empty array", "[]", "[]"},
      {"history", R"({"history": [{"cpu_percent": 1}], "samples": [{"cpu_percent": 2}]})", "[{'cpu_percent': 1}]"},
      {"empty history, samples", R"({"history": [], "samples": [{"cpu_percent": 2}]})", "[{'cpu_percent': 2}]"},
      {"false history", R"({"history": false, "samples": [3]})", "[3]"},
      {"zero history", R"({"history": 0, "samples": [3]})", "[3]"},
      {"null history", R"({"history": null, "samples": [3]})", "[3]"},
      {"empty text history", R"({"history": "", "samples": [3]})", "[3]"},
      {"neither", R"({"points": [1]})", "[]"},
      {"both empty", R"({"history": [], "samples": {}})", "[]"},
      {"history that is no array", R"({"history": {"a": 1}, "samples": [3]})", "[]"},
      {"null", "null", "[]"},
      {"number", "5", "[]"},
      {"invalid UTF-8", "[\"\xC3\"]", "[]"},
  };
  for (const auto& c : cases) {
    srv.set_reply("performance-history", c.body);
    // The result vector is wrapped back into a JSON array so that it can be compared as text.
    EXPECT_EQ(json::to_text(json::Value::array(sb::api_performance_history(cfg))), c.expected) << c.name;
  }
  srv.set("performance-history.status", "404");
  EXPECT_TRUE(sb::api_performance_history(cfg).empty());
}

// Unlike the status reader, these two readers add no "source" member and cut no value, as the
// 400-character list shows. A reply that is not an object, or that fails, gives an empty mapping.
TEST(ApiMappings, SystemInfoAndNetworkDiscoveryShowEveryMemberUncut) {
  kxtest::TestServer srv;
  const auto cfg = cfg_with_health_url(srv.url("/health"));
  const std::string long_list = "[\"" + std::string(400, 'z') + "\"]";
  struct Case {
    const char* name;
    std::string body;
    std::string status;
    TextMapping expected;
  };
  const Case cases[] = {
      {"object",
       R"({"uptime_seconds": 3600, "platform": "linux", "docker": false, "cpu_percent": 12.50, "x": null})",
       "",
       {{"uptime_seconds", "3600"},
        {"platform", "linux"},
        {"docker", "False"},
        {"cpu_percent", "12.5"},
        {"x", "None"}}},
      {"long nested value",
       "{\"addresses\": " + long_list + "}",
       "",
       {{"addresses", "['" + std::string(400, 'z') + "']"}}},
      {"empty object", "{}", "", {}},
      {"array", "[1]", "", {}},
      {"null", "null", "", {}},
      {"404", "{\"a\": 1}", "404", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\": 1}", "", {}},
  };
  for (const auto& c : cases) {
    // Both resources get the same reply and status, so one case checks both readers.
    for (const char* key : {"system-info", "network-discovery"}) {
      srv.set_reply(key, c.body);
      if (c.status.empty()) srv.clear(std::string(key) + ".status");
      else srv.set(std::string(key) + ".status", c.status);
    }
    EXPECT_EQ(sb::api_system_info(cfg), c.expected) << "system info: " << c.name;
    EXPECT_EQ(sb::api_network_discovery(cfg), c.expected) << "network discovery: " << c.name;
  }
}

// Bodies without end, or announced far too long, end in the fall-backs instead of the memory; a
// status that is not three digits, which would wrap round to 200 in a long, in the fall-backs
// instead of a success.
TEST(ApiReaders, EndlessBodyOrMalformedStatusGivesTheFallBacks) {
  // The last mode's status number is 2^64 + 200.
  for (const char* mode : {"endless-close", "endless-chunked", "huge-length", "status:HTTP/2 18446744073709551816"}) {
    SCOPED_TRACE(mode);
    kxtest::HostilePeer peer({std::string("/api/=") + mode});
    const auto cfg = cfg_with_health_url(peer.url("/health"));
    const auto run = kxtest::run_guarded(peer, [&] {
      return std::tuple(sb::api_performance_status(cfg), sb::api_performance_history(cfg), sb::api_system_info(cfg),
                        sb::api_network_discovery(cfg));
    });
    // The readers must return on their own within the guard, not be stopped from outside, or the
    // endless bodies were not bounded.
    EXPECT_TRUE(run.ended_by_itself);
    const auto& [status, history, info, network] = run.result;
    EXPECT_EQ(status, (TextMapping{{"api", "unavailable"}}));
    EXPECT_TRUE(history.empty());
    EXPECT_TRUE(info.empty());
    EXPECT_TRUE(network.empty());
  }
}

// Nothing listens on the chosen port, so every reader gets a connection failure and returns its
// fall-back.
TEST(ApiReaders, UnreachableServerGivesTheFallBacks) {
  const auto cfg = cfg_with_health_url("http://127.0.0.1:" + std::to_string(kxtest::unused_port()) + "/health");
  EXPECT_EQ(sb::api_performance_status(cfg), (TextMapping{{"api", "unavailable"}}));
  EXPECT_TRUE(sb::api_performance_history(cfg).empty());
  EXPECT_TRUE(sb::api_system_info(cfg).empty());
  EXPECT_TRUE(sb::api_network_discovery(cfg).empty());
}

}  // namespace

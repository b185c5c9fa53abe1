/*
 * Tests the health probes against local test servers whose replies are steered by named settings.
 * `probe_health` counts as healthy only when the last reply, after any redirects, is a 200.
 * `_probe_url` counts as reachable when the last status is below 400. Both report "HTTP <code>"
 * when a reply came, and the client's own error text when none did. A per-step time-out bounds
 * each wait, while a longer whole-request deadline stops peers that trickle data.
 * `probe_health_candidates` tries URLs in order, stops at the first healthy one, and follows fixed
 * rules for which URL and text it reports.
 */
#include "server_backend/server_backend.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/hostile_peer.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;

using server_backend::_probe_url;
using server_backend::probe_health;
using server_backend::probe_health_candidates;

// One reply scenario, checked against both probes with the same URL and settings.
struct ReplyCase {
  const char* name;
  std::map<std::string, std::string> settings;  // of the "health" resource
  // Expected `ok` of `probe_health`, which is true only for a final 200.
  bool healthy;
  // Expected `ok` of `_probe_url`: 201, 204, 399 and an unfollowed 302 count, while 404 and 503 do
  // not.
  bool reachable;
  // Both probes must report this same text, taken from the last reply's status.
  const char* detail;
};

// Redirect cases are judged by the reply at the end of the chain; a 302 without Location or in a
// loop stays the final reply.
const ReplyCase kReplyCases[] = {
    {"200", {}, true, true, "HTTP 200"},
    {"201", {{"health.status", "201"}}, false, true, "HTTP 201"},
    {"204", {{"health.status", "204"}}, false, true, "HTTP 204"},
    {"399", {{"health.status", "399"}}, false, true, "HTTP 399"},
    {"404", {{"health.status", "404"}}, false, false, "HTTP 404"},
    {"503", {{"health.status", "503"}}, false, false, "HTTP 503"},
    {"relative redirect to 200", {{"health.mode", "redirect"}}, true, true, "HTTP 200"},
    {"absolute redirect to 200", {{"health.mode", "redirect-absolute"}}, true, true, "HTTP 200"},
    {"redirect to 503", {{"health.mode", "redirect"}, {"health.target_status", "503"}}, false, false, "HTTP 503"},
    {"redirect to 204", {{"health.mode", "redirect"}, {"health.target_status", "204"}}, false, true, "HTTP 204"},
    {"redirect without Location", {{"health.mode", "redirect-nolocation"}}, false, true, "HTTP 302"},
    {"redirect loop", {{"health.mode", "redirect-loop"}}, false, true, "HTTP 302"},
    // Status and headers come, the body never ends: the probe does not wait for it.
    {"body that stalls", {{"health.mode", "stall-body"}}, true, true, "HTTP 200"},
};

TEST(HealthProbe, StatusOfTheLastReplyDecides) {
  kxtest::TestServer srv;
  const std::vector<std::string> keys{"health.status", "health.mode", "health.target_status"};
  for (const auto& c : kReplyCases) {
    // One server is shared by all cases, so every key is cleared first; otherwise a previous
    // case's mode or status would leak into the next.
    for (const auto& k : keys) srv.clear(k);
    for (const auto& [k, v] : c.settings) srv.set(k, v);
    const auto h = probe_health(srv.url("/health"), 2s);
    EXPECT_EQ(h.ok, c.healthy) << c.name;
    EXPECT_EQ(h.detail, c.detail) << c.name;
    const auto p = _probe_url(srv.url("/health"), 2s);
    EXPECT_EQ(p.ok, c.reachable) << c.name;
    EXPECT_EQ(p.detail, c.detail) << c.name;
  }
}

TEST(HealthProbe, SendsOneGetWithoutHeadersOfItsOwn) {
  kxtest::TestServer srv;
  ASSERT_TRUE(probe_health(srv.url("/health")).ok);
  EXPECT_EQ(srv.requests(), std::vector<std::string>{"GET /health accept=*/*"});
}

// Failures without a reply carry the client's own text, never an "HTTP " status.
void expect_failure_text(const server_backend::ProbeResult& r, const std::string& must_contain,
                         const std::string& what) {
  EXPECT_FALSE(r.ok) << what;
  EXPECT_FALSE(r.detail.empty()) << what;
  // `rfind` at position 0 tests for a prefix, so the text must not start with "HTTP ".
  EXPECT_NE(r.detail.rfind("HTTP ", 0), 0u) << what << ": " << r.detail;
  if (!must_contain.empty()) {
    EXPECT_NE(r.detail.find(must_contain), std::string::npos) << what << ": " << r.detail;
  }
}

TEST(HealthProbe, FailuresWithoutAReplyGiveTheClientsText) {
  kxtest::TestServer srv;
  // An unused port refuses the connection; "onnect" matches the text whether it is capitalised or
  // not.
  const std::string closed = "http://127.0.0.1:" + std::to_string(kxtest::unused_port()) + "/health";
  // TLS against a plain-HTTP server fails in the handshake, so the text names SSL.
  const std::string https_on_plain = "https://127.0.0.1:" + std::to_string(srv.port()) + "/health";
  const std::string no_scheme = "127.0.0.1:" + std::to_string(srv.port()) + "/health";
  struct Case {
    std::string url;
    std::string contains;
  };
  // An empty `contains` means only the generic checks of `expect_failure_text` apply.
  const Case cases[] = {
      {closed, "onnect"},
      {https_on_plain, "SSL"},
      {no_scheme, ""},
      {"", ""},
      {"not a url", ""},
      {"ftp://127.0.0.1/health", ""},
      {"http://[::1/health", ""},
  };
  for (const auto& c : cases) {
    expect_failure_text(probe_health(c.url, 2s), c.contains, "probe_health " + c.url);
    expect_failure_text(_probe_url(c.url, 2s), c.contains, "_probe_url " + c.url);
  }
}

TEST(HealthProbe, ServerThatNeverAnswersFailsAtTheTimeOut) {
  kxtest::TestServer srv;
  // "hang" here stalls only the health route.
  srv.set("health.mode", "hang");
  expect_failure_text(probe_health(srv.url("/health"), 500ms), "timed out", "probe_health");
  expect_failure_text(_probe_url(srv.url("/health"), 500ms), "timed out", "_probe_url");
  // The server-wide "hang" stalls every path; the mode is cleared, so a time-out on "/" comes from
  // the frozen server alone.
  srv.set("hang", "1");
  srv.clear("health.mode");
  expect_failure_text(_probe_url(srv.url("/"), 500ms), "timed out", "frozen server");

  // Connections complete in the kernel but nothing is ever read: the request waits for a reply,
  // a TLS handshake for the server's hello.
  kxtest::SilentListener frozen;
  const std::string port = std::to_string(frozen.port());
  expect_failure_text(probe_health("http://127.0.0.1:" + port + "/health", 500ms), "timed out", "never accepted");
  // Only "time" is required here, a looser match than the plain-HTTP case.
  expect_failure_text(probe_health("https://127.0.0.1:" + port + "/health", 500ms), "time", "TLS never answered");
}

TEST(HealthProbe, TimeOutBoundsEachStepNotTheWholeRequest) {
  // Two hops of 1.2 s each: 2.4 s in all, more than the 2.0 s time-out, yet no single wait
  // is that long (with room for a loaded machine).
  kxtest::TestServer srv;
  srv.set("health.mode", "redirect");
  srv.set("health.delay_ms", "1200");
  // Each hop waits 1.2 s, under the 2 s step time-out, so the probe must still end healthy.
  const auto r = probe_health(srv.url("/health"), 2s);
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.detail, "HTTP 200");
}

// Header lines that trickle in keep every single wait short: the whole request's deadline ends
// the probe, and the next candidate is tried.
TEST(HealthProbe, TricklingReplyFailsAtTheDeadline) {
  // The mode is bound to "/", and the probe's "/health" request must meet the trickling peer.
  kxtest::HostilePeer peer({"/=trickle-headers"});
  kxtest::TestServer good;
  // With a 500 ms step time-out, the whole-request deadline named in the text is 1500 ms.
  const std::string expected = "Operation timed out: the request did not finish within 1500 milliseconds";
  for (const auto probe : {probe_health, _probe_url}) {
    // `ended_by_itself` shows the deadline, not the guard, ended the call.
    const auto run = kxtest::run_guarded(peer, [&] { return probe(peer.url("/health"), 500ms); });
    EXPECT_TRUE(run.ended_by_itself);
    EXPECT_FALSE(run.result.ok);
    EXPECT_EQ(run.result.detail, expected);
  }
  // The trickling candidate costs its deadline, then the good server is tried and reported.
  const auto run = kxtest::run_guarded(peer, [&] {
    return probe_health_candidates({peer.url("/health"), good.url("/health")}, 500ms);
  });
  EXPECT_TRUE(run.ended_by_itself);
  EXPECT_TRUE(run.result.ok) << run.result.detail;
  EXPECT_EQ(run.result.url, good.url("/health"));
}

// A status that is not three digits is a malformed reply, a failure with the client's text, never
// a status: past the range of a long it would wrap round to any code, 200 included.
TEST(HealthProbe, StatusThatIsNotThreeDigitsIsAFailure) {
  for (const char* line : {"HTTP/2 18446744073709551816", "HTTP/2 2000", "HTTP/1.1 20 OK"}) {
    SCOPED_TRACE(line);
    kxtest::HostilePeer peer({std::string("/=status:") + line});
    for (const auto probe : {probe_health, _probe_url}) {
      const auto r = probe(peer.url("/health"), 2s);
      EXPECT_FALSE(r.ok);
      // Both probes give the client's text rather than any "HTTP " detail.
      EXPECT_EQ(r.detail, "Unsupported response code in HTTP response");
    }
  }
}

TEST(HealthCandidates, TriesInOrderAndReportsAsTheRulesSay) {
  kxtest::TestServer good;
  kxtest::TestServer bad;
  bad.set("health.status", "503");
  const std::string ok_url = good.url("/health");
  const std::string bad_url = bad.url("/health");
  const std::string closed = "http://127.0.0.1:" + std::to_string(kxtest::unused_port()) + "/health";
  // The refused connection's text is taken at run time, since its exact wording comes from the
  // client.
  const std::string closed_detail = probe_health(closed).detail;
  ASSERT_FALSE(closed_detail.empty());

  struct Case {
    const char* name;
    std::vector<std::string> urls;
    bool ok;
    std::string detail;
    std::string url;
  };
  // On failure, `url` is the first candidate, even when it is empty. `detail` is the last
  // non-empty candidate's URL plus its text. Empty URLs are skipped, and only empty URLs count as
  // none configured.
  const Case cases[] = {
      {"no URLs", {}, false, "no health URL configured", ""},
      {"only empty URLs", {"", ""}, false, "no health URL configured", ""},
      {"refused, then healthy", {closed, ok_url}, true, "HTTP 200", ok_url},
      {"empty, then failing", {"", bad_url}, false, bad_url + ": HTTP 503", ""},
      {"two failing", {closed, bad_url}, false, bad_url + ": HTTP 503", closed},
      {"failing last", {bad_url, closed}, false, closed + ": " + closed_detail, bad_url},
      {"healthy first", {ok_url, bad_url}, true, "HTTP 200", ok_url},
  };
  // The client's text names the milliseconds a refused connection took; they vary.
  const std::regex elapsed(R"(after \d+ ms)");
  // For example, "after 3 ms" and "after 0 ms" both become "after N ms", so runs compare equal.
  auto steady = [&](const std::string& t) { return std::regex_replace(t, elapsed, "after N ms"); };
  for (const auto& c : cases) {
    const auto r = probe_health_candidates(c.urls, 2s);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(steady(r.detail), steady(c.detail)) << c.name;
    EXPECT_EQ(r.url, c.url) << c.name;
  }
}

TEST(HealthCandidates, StopsAtTheFirstHealthyUrl) {
  kxtest::TestServer srv;
  // The query strings tell the two candidates apart in the request log.
  const auto r = probe_health_candidates({srv.url("/health?first"), srv.url("/health?second")});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.url, srv.url("/health?first"));
  // Only the first request was made, so the second healthy URL was never probed.
  EXPECT_EQ(srv.requests(), std::vector<std::string>{"GET /health?first accept=*/*"});
}

TEST(HealthCandidates, SilentServerCostsOneTimeOutThenTheNextIsTried) {
  kxtest::TestServer silent;
  silent.set("hang", "1");
  kxtest::TestServer good;
  // The silent server costs one 500 ms time-out, which must not end the whole search.
  const auto r = probe_health_candidates({silent.url("/health"), good.url("/health")}, 500ms);
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.url, good.url("/health"));
}

}  // namespace

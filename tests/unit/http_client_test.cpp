#include "platform/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile_peer.hpp"
#include "support/own_process.hpp"
#include "support/test_server.hpp"

namespace {

using platform::http_get;
using platform::HttpBody;
using platform::HttpRequest;
using namespace std::chrono_literals;

TEST(HttpClient, BodyIsReadOnlyWhenAsked) {
  kxtest::TestServer srv;
  srv.set_reply("system-info", "{\"a\": 1}");
  struct Case {
    const char* name;
    HttpBody body;
    const char* status;
    const char* expected_body;
  };
  const Case cases[] = {
      {"read 200", HttpBody::read, "200", "{\"a\": 1}"},
      {"read 404", HttpBody::read, "404", "{\"a\": 1}"},
      {"skip 200", HttpBody::skip, "200", ""},
      {"success only, 200", HttpBody::read_if_success, "200", "{\"a\": 1}"},
      {"success only, 404", HttpBody::read_if_success, "404", ""},
  };
  for (const auto& c : cases) {
    srv.set("system-info.status", c.status);
    HttpRequest req;
    req.url = srv.url("/api/system-info");
    req.body = c.body;
    req.timeout = std::chrono::seconds(2);
    const auto r = http_get(req);
    ASSERT_TRUE(r.replied) << c.name << ": " << r.error;
    EXPECT_EQ(r.status, std::stol(c.status)) << c.name;
    EXPECT_EQ(r.body, c.expected_body) << c.name;
  }
}

TEST(HttpClient, SendsTheGivenHeadersAndReportsTheLastReply) {
  kxtest::TestServer srv;
  srv.set("health.mode", "redirect");
  HttpRequest req;
  req.url = srv.url("/health");
  req.headers = {{"Accept", "application/json"}};
  const auto r = http_get(req);
  ASSERT_TRUE(r.replied) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.url, srv.url("/redirected/health"));
  EXPECT_EQ(r.body, "OK");
  bool has_type = false;
  for (const auto& [name, value] : r.headers) {
    if (name == "Content-Type") has_type = value == "text/plain";
  }
  EXPECT_TRUE(has_type);
  const std::vector<std::string> expected{"GET /health accept=application/json",
                                          "GET /redirected/health accept=application/json"};
  EXPECT_EQ(srv.requests(), expected);
}

TEST(HttpClient, RedirectLoopEndsAtTheLimitWithTheLastRedirectAsReply) {
  kxtest::TestServer srv;
  srv.set("health.mode", "redirect-loop");
  HttpRequest req;
  req.url = srv.url("/health");
  req.max_redirects = 3;
  const auto r = http_get(req);
  ASSERT_TRUE(r.replied) << r.error;
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(srv.requests().size(), 4u);  // the first request and three follow-ups
}

// A time-out too long to count in the clock's units sets no deadline: the request gets its reply.
TEST(HttpClient, TimeOutTooLongToCountStillGetsTheReply) {
  kxtest::TestServer srv;
  for (const double timeout : {std::numeric_limits<double>::infinity(), 1e300, 300.0 * 365 * 24 * 3600}) {
    HttpRequest req;
    req.url = srv.url("/health");
    req.timeout = std::chrono::duration<double>(timeout);
    const auto r = http_get(req);
    EXPECT_TRUE(r.replied) << timeout << ": " << r.error;
    EXPECT_EQ(r.body, "OK") << timeout;
  }
}

TEST(HttpClient, ManyThreadsAtOnce) {
  kxtest::TestServer srv;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        HttpRequest req;
        req.url = srv.url("/api/performance/status");
        const auto r = http_get(req);
        if (r.replied && r.status == 200 && !r.body.empty()) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 16 * 5);
}

// Blocks of the TLS library's memory in use.
std::atomic<long> g_tls_blocks{0};

void* tls_malloc(std::size_t n, const char*, int) {
  void* p = std::malloc(n);
  if (p) ++g_tls_blocks;
  return p;
}
void* tls_realloc(void* p, std::size_t n, const char*, int) {
  if (!p) return tls_malloc(n, nullptr, 0);
  if (n == 0) {
    --g_tls_blocks;
    std::free(p);
    return nullptr;
  }
  return std::realloc(p, n);
}
void tls_free(void* p, const char*, int) {
  if (p) --g_tls_blocks;
  std::free(p);
}

// The TLS library keeps state for each thread that used it, which the thread's end frees, unless
// the library's clean-up at the process's exit has already run (and forgotten it): a detached
// worker that ends after that loses what it still holds. A request leaves nothing for its
// thread's end to free, whether it set the library up or failed a handshake.
TEST(HttpClient, ARequestLeavesNoStateOfTheTlsLibraryOnItsThread) {
  if (kxtest::rerun_in_own_process()) return;
  ASSERT_EQ(CRYPTO_set_mem_functions(tls_malloc, tls_realloc, tls_free), 1) << "the TLS library was in use already";
  kxtest::TestServer srv;
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"the first request, which sets the library up",
       "http://127.0.0.1:" + std::to_string(kxtest::unused_port()) + "/health"},
      {"https to a server that does not speak it", "https://127.0.0.1:" + std::to_string(srv.port()) + "/health"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long at_return = 0;
    std::thread t([&] {
      HttpRequest req;
      req.url = c.url;
      req.timeout = 10s;
      const auto r = http_get(req);
      EXPECT_FALSE(r.replied);
      at_return = g_tls_blocks.load();
    });
    t.join();
    EXPECT_EQ(at_return - g_tls_blocks.load(), 0) << "blocks the thread's end freed";
  }
}

// A peer that keeps the per-step timer alive with a trickle, or sends without end, must not
// keep the caller waiting or growing: each request ends by itself with a text that says why.
TEST(HttpClient, HostilePeerEndsTheRequestWithItsOwnFailure) {
  struct Case {
    const char* mode;
    HttpBody body;
    const char* error;  // a part of the failure's text
  };
  const Case cases[] = {
      {"trickle-headers", HttpBody::skip, "did not finish within"},
      {"trickle-headers", HttpBody::read, "did not finish within"},
      // Bytes that arrive count as data, whole lines or not.
      {"trickle-header-line", HttpBody::skip, "did not finish within"},
      {"trickle-body", HttpBody::read, "did not finish within"},
      {"trickle-body", HttpBody::read_if_success, "did not finish within"},
      {"endless-close", HttpBody::read, "body is larger than"},
      {"endless-chunked", HttpBody::read_if_success, "body is larger than"},
      {"huge-length", HttpBody::read, "body is larger than"},
      {"json:209715200", HttpBody::read_if_success, "body is larger than"},
      {"json-chunked:209715200", HttpBody::read, "body is larger than"},
      {"long-header:104857600", HttpBody::skip, "header is too large"},
      // A status that is not three digits is no status but a malformed reply: the library
      // refuses it after "HTTP/1.1" itself, and hands it on after "HTTP/2" on a plain connection.
      {"status:HTTP/2 18446744073709551816", HttpBody::skip, "Unsupported response code in HTTP response"},
      {"status:HTTP/2 9223372036854775808", HttpBody::read, "Unsupported response code in HTTP response"},
      {"status:HTTP/1.1 9223372036854775808", HttpBody::read, "Unsupported response code in HTTP response"},
      {"status:HTTP/2 2000", HttpBody::skip, "Unsupported response code in HTTP response"},
      {"status:HTTP/1.1 2000 OK", HttpBody::read, "Unsupported response code in HTTP response"},
      {"status:HTTP/2 20", HttpBody::skip, "Unsupported response code in HTTP response"},
      {"status:HTTP/1.1 20 OK", HttpBody::read, "Unsupported response code in HTTP response"},
      {"status:HTTP/2 099", HttpBody::read, "Unsupported response code in HTTP response"},
      {"status:HTTP/2 +200", HttpBody::skip, "Unsupported response code in HTTP response"},
      {"status:HTTP/2 -200", HttpBody::read, "Unsupported response code in HTTP response"},
      {"status:HTTP/2 2O0", HttpBody::skip, "Unsupported response code in HTTP response"},
      {"status:HTTP/1.1 200x OK", HttpBody::read, "Unsupported response code in HTTP response"},
      {"status:HTTP/2", HttpBody::skip, "Unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    kxtest::HostilePeer peer({std::string("/=") + c.mode});
    HttpRequest req;
    req.url = peer.url("/api/system-info");
    req.body = c.body;
    // The peer trickles every 100 ms, so this alone never fires; a slow build's peer and client
    // take longer to come to their verdict, which must still come first.
    req.timeout = kxtest::scaled(500ms);
    const auto run = kxtest::run_guarded(peer, [&] { return http_get(req); });
    EXPECT_TRUE(run.ended_by_itself);
    EXPECT_FALSE(run.result.replied);
    EXPECT_NE(run.result.error.find(c.error), std::string::npos) << run.result.error;
    EXPECT_TRUE(run.result.body.empty());
  }
}

// Three digits after the version and a blank are the status, with a reason or without.
TEST(HttpClient, StatusIsTheThreeDigitsOfTheStatusLine) {
  struct Case {
    const char* line;
    long status;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200}, {"HTTP/1.0 503 Service Unavailable", 503},
      {"HTTP/1.1 404", 404},    {"HTTP/2 200", 200},
      {"HTTP/2 999", 999},      {"HTTP/1.1 302 Found", 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    kxtest::HostilePeer peer({std::string("/=status:") + c.line});
    HttpRequest req;
    req.url = peer.url("/health");
    req.body = HttpBody::skip;
    req.timeout = 5s;
    const auto r = http_get(req);
    EXPECT_TRUE(r.replied) << r.error;
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(HttpClient, BodyUpToTheLimitIsKeptOneByteMoreFails) {
  struct Case {
    const char* mode;
    bool fits;
  };
  // Announced by Content-Length, ended by the close, and chunked: each is judged on its own path.
  const Case cases[] = {
      {"json:1000", true},        {"json:1001", false},        {"json-close:1000", true},
      {"json-close:1001", false}, {"json-chunked:1000", true}, {"json-chunked:1001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    kxtest::HostilePeer peer({std::string("/=") + c.mode});
    HttpRequest req;
    req.url = peer.url("/api/performance/history");
    req.timeout = 5s;
    req.max_body_bytes = 1000;
    const auto r = http_get(req);
    EXPECT_EQ(r.replied, c.fits) << r.error;
    if (c.fits) {
      EXPECT_EQ(r.body.size(), 1000u);
      EXPECT_EQ(r.body.back(), ']');
    } else {
      EXPECT_EQ(r.error, "the reply's body is larger than 1000 bytes");
      EXPECT_TRUE(r.body.empty());
    }
  }
}

}  // namespace

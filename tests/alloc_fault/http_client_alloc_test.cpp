// The HTTP client when memory runs out while a reply comes in.

#include <dirent.h>

#include <gtest/gtest.h>

#include <string>

#include "alloc_fault/failing_allocations.hpp"
#include "platform/http_client.hpp"
#include "support/hostile_peer.hpp"

namespace {

using namespace std::chrono_literals;
using kxtest::LargeAllocationsFail;

int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A failed allocation in a reply callback must not unwind through the HTTP library: the
// transfer is ended the library's way, its connection closed, and the failure reported.
TEST(HttpClientOutOfMemory, FailureInACallbackIsReportedAndLeaksNothing) {
  struct Case {
    std::string mode;
    platform::HttpBody body;
  };
  const Case cases[] = {
      // The body grows past the failing size, well within the body limit.
      {"json:" + std::to_string(platform::HTTP_MAX_BODY_BYTES / 2), platform::HttpBody::read},
      {"long-header:60000", platform::HttpBody::skip},  // one header line past it
      {"long-header:60000", platform::HttpBody::read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    kxtest::HostilePeer peer({"/=" + c.mode});
    platform::HttpRequest req;
    req.url = peer.url("/api/performance/history");
    req.body = c.body;
    req.timeout = 5s;
    // One request first, so what the library keeps for the process is counted in the base.
    platform::http_get(req);
    const int before = open_descriptors();
    for (int i = 0; i < 5; ++i) {
      platform::HttpResponse r;
      {
        LargeAllocationsFail fail(32 * 1024);
        r = platform::http_get(req);
      }
      EXPECT_FALSE(r.replied);
      EXPECT_NE(r.error.find("out of memory"), std::string::npos) << r.error;
    }
    EXPECT_EQ(open_descriptors(), before);
  }
}

}  // namespace

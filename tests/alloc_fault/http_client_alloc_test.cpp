// The HTTP client when memory runs out while a reply comes in. This binary replaces the global
// allocation functions so that a test can make large allocations on its own thread fail, as
// they would under a memory limit; nothing else here allocates through them while that is on.

#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "platform/http_client.hpp"
#include "support/hostile_peer.hpp"

namespace {

// Allocations of at least this many bytes fail on this thread; 0: none fail.
thread_local std::size_t t_fail_from = 0;

void* allocate(std::size_t n) {
  if (t_fail_from != 0 && n >= t_fail_from) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

// Out of line, so the compiler does not pair the inlined new and free as a mismatch.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using namespace std::chrono_literals;

class LargeAllocationsFail {
 public:
  explicit LargeAllocationsFail(std::size_t from) { t_fail_from = from; }
  ~LargeAllocationsFail() { t_fail_from = 0; }
  LargeAllocationsFail(const LargeAllocationsFail&) = delete;
  LargeAllocationsFail& operator=(const LargeAllocationsFail&) = delete;
};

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

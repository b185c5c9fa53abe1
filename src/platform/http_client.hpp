#pragma once
// A small blocking HTTP GET client. Safe to call from any number of threads at once; each call
// makes its own connection and leaves nothing of it, or of its TLS library, on the calling
// thread. Never throws.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The most a reply's body may hold. The server's own answers are a few kB, while a parsed JSON
// reply can take some 90 times its size in memory (an array of zeros), so a bound this low keeps
// even the densest reply to a few tens of MB. A longer body, or one whose Content-Length says it
// would be longer, fails the request.
inline constexpr std::size_t HTTP_MAX_BODY_BYTES = 256u << 10;

// The whole request, redirects included, must end within this many times `timeout`. A sound
// request spends at most about one time-out on each of its three stages (setting up the
// connection, waiting for the reply's head, receiving its body), so a server that is slow at
// each still gets through, while one whose trickle keeps resetting the per-step timer is cut off.
inline constexpr int HTTP_DEADLINE_STEPS = 3;

enum class HttpBody {
  read,             // read the body whole (up to max_body_bytes)
  skip,             // stop as soon as the last reply's status and headers are in
  read_if_success,  // read it only when the last reply's status is 2xx
};

struct HttpRequest {
  std::string url;
  HttpHeaders headers;  // sent in addition to (or in place of) the client's own
  // Bounds each blocking step on its own: name lookup plus connect (and TLS handshake), and
  // every wait for more of the reply (any byte that arrives ends the wait, a whole line or
  // not). The whole request is bounded by HTTP_DEADLINE_STEPS times this.
  std::chrono::duration<double> timeout = std::chrono::seconds(10);
  HttpBody body = HttpBody::read;
  std::size_t max_body_bytes = HTTP_MAX_BODY_BYTES;
  // 301, 302, 303, 307 and 308 replies that name a Location are followed up to this many
  // times; past it the last redirect is itself the reply.
  long max_redirects = 10;
};

struct HttpResponse {
  // A reply's status line and headers were received, and its body when asked for, within the
  // deadline and the body limit; `status` is then that of the last reply (a redirect that was
  // not followed included). When false, `error` says why.
  bool replied = false;
  long status = 0;
  HttpHeaders headers;  // of the last reply, names as sent
  std::string body;     // empty unless read
  std::string url;      // where the last reply came from
  std::string error;    // the failure's text when no reply was received
};

// GET of `request.url` ("http" and "https" only; https with the default certificate and
// host-name checks; no proxy).
HttpResponse http_get(const HttpRequest& request);

}  // namespace platform

#pragma once
// A small blocking HTTP GET client. Safe to call from any number of threads at once; each call
// makes its own connection. Never throws.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class HttpBody {
  read,             // read the body whole, however long
  skip,             // stop as soon as the last reply's status and headers are in
  read_if_success,  // read it only when the last reply's status is 2xx
};

struct HttpRequest {
  std::string url;
  HttpHeaders headers;  // sent in addition to (or in place of) the client's own
  // Bounds each blocking step on its own: name lookup plus connect (and TLS handshake), and
  // every wait for the next piece of the reply. Not a limit on the whole request.
  std::chrono::duration<double> timeout = std::chrono::seconds(10);
  HttpBody body = HttpBody::read;
  // 301, 302, 303, 307 and 308 replies that name a Location are followed up to this many
  // times; past it the last redirect is itself the reply.
  long max_redirects = 10;
};

struct HttpResponse {
  // A reply's status line and headers were received; `status` is then that of the last reply
  // (a redirect that was not followed included). When false, `error` says why.
  bool replied = false;
  long status = 0;
  HttpHeaders headers;    // of the last reply, names as sent
  std::string body;       // empty unless read
  std::string url;        // where the last reply came from
  std::string error;      // the failure's text when no reply was received
};

// GET of `request.url` ("http" and "https" only; https with the default certificate and
// host-name checks; no proxy).
HttpResponse http_get(const HttpRequest& request);

}  // namespace platform

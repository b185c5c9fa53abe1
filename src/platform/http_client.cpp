#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/monotonic.hpp"
#include "platform/http_reply_head.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's TLS library (OpenSSL) keeps state for each thread that used it: its first use sets
// the library up and leaves an error queue on that thread, as does a failed handshake. The thread's
// end frees it, unless the process is already ending: the library's clean-up at exit forgets every
// thread's state, and a detached worker that ends after that loses its own. So each request gives
// the state of its thread back before it returns, and a thread that has made one leaves nothing
// for its end.
struct ThreadStateRelease {
  ThreadStateRelease() = default;
  ThreadStateRelease(const ThreadStateRelease&) = delete;
  ThreadStateRelease& operator=(const ThreadStateRelease&) = delete;
  ~ThreadStateRelease() { OPENSSL_thread_stop(); }
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

using http_reply::is_followed_redirect;

// What one hop (one request on one connection) saw: its reply's head, what came in on its
// sockets, and its body. Its callbacks never throw: an exception must not unwind through the
// library's frames.
struct Hop : http_reply::Head {
  // The idle timer runs only once the connection is up; before that the connect time-out
  // bounds the wait.
  bool armed = false;
  Clock::time_point last_activity{};
  // The sockets the library opened for this hop, each with the bytes it had received when last
  // looked at. Every byte that arrives counts as data from the server, whether or not it ends a
  // header line or a piece of the body the library hands on.
  struct Socket {
    curl_socket_t fd = CURL_SOCKET_BAD;
    std::uint64_t received = 0;
  };
  std::array<Socket, 4> sockets{};
  std::uint64_t received = 0;  // on all of them together

  std::string body;
};

// Adds what `socket` received since it was last looked at; true when that is anything.
bool count_received(Hop& hop, Hop::Socket& socket) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received ||
      info.tcpi_bytes_received <= socket.received) {
    return false;
  }
  hop.received += info.tcpi_bytes_received - socket.received;
  socket.received = info.tcpi_bytes_received;
  return true;
}

bool bytes_arrived(Hop& hop) {
  bool any = false;
  for (auto& socket : hop.sockets) {
    if (socket.fd != CURL_SOCKET_BAD && count_received(hop, socket)) any = true;
  }
  return any;
}

int on_socket_opened(void* userdata, curl_socket_t fd, curlsocktype purpose) {
  auto* hop = static_cast<Hop*>(userdata);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  for (auto& socket : hop->sockets) {
    if (socket.fd == CURL_SOCKET_BAD) {
      socket = {fd, 0};
      break;
    }
  }
  return CURL_SOCKOPT_OK;  // more at once than we keep count of: their bytes go uncounted
}

int on_socket_closing(void* userdata, curl_socket_t fd) {
  auto* hop = static_cast<Hop*>(userdata);
  for (auto& socket : hop->sockets) {
    if (socket.fd == fd) {
      count_received(*hop, socket);  // what came before the library gave up on it
      socket.fd = CURL_SOCKET_BAD;
    }
  }
  return ::close(fd);
}

int on_prereq(void* userdata, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(userdata);
  hop->armed = true;
  hop->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  hop->last_activity = Clock::now();
  try {
    return http_reply::take_header_line(*hop, std::string_view(data, size * n));
  } catch (...) {
    // Only allocations can fail here.
    hop->failure = Hop::Failure::out_of_memory;
    return 0;  // any count but the one given ends the transfer
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  const std::size_t len = size * n;
  hop->last_activity = Clock::now();
  if (!hop->wants_body) {
    hop->stopped = true;
    return 0;
  }
  if (len > hop->max_body - hop->body.size()) {
    hop->failure = Hop::Failure::body_too_large;
    return 0;
  }
  try {
    hop->body.append(data, len);
  } catch (...) {
    hop->failure = Hop::Failure::out_of_memory;
    return 0;
  }
  return len;
}

std::string url_text(CURLU* u) {
  char* s = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &s, 0) != CURLUE_OK || !s) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

std::string url_scheme(CURLU* u) {
  char* s = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) != CURLUE_OK || !s) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

// The per-step time-out in whole milliseconds, rounded up: at least one (a NaN one too), and no
// more than a wait that is never reached, so that it converts to the clock's units.
std::chrono::milliseconds step_limit(const HttpRequest& req) {
  const std::chrono::duration<double, std::milli> asked = req.timeout;
  if (!(asked > std::chrono::milliseconds(1))) return std::chrono::milliseconds(1);
  if (asked >= monotonic::NEVER_REACHED) return monotonic::NEVER_REACHED;
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(asked.count())));
}

struct HopOutcome {
  bool done = false;  // finished as asked (a complete reply, or stopped after the headers)
  std::string error;
};

// Takes an added transfer off its multi handle whichever way the hop ends.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : _multi(multi), _easy(easy) {}
  ~Attached() { curl_multi_remove_handle(_multi, _easy); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* _multi;
  CURL* _easy;
};

std::string milliseconds_text(std::chrono::milliseconds d) { return std::to_string(d.count()); }

HopOutcome run_hop(CURLU* url, const HttpRequest& req, curl_slist* headers, Clock::time_point deadline, Hop& hop) {
  HopOutcome out;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    out.error = "could not create an HTTP transfer";
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::chrono::milliseconds idle_limit = step_limit(req);
  // A later hop's connect gets no more than what is left of the whole request.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  const long connect_ms = static_cast<long>(std::clamp<long long>(left.count(), 1, idle_limit.count()));
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &hop);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket_opened);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &hop);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_socket_closing);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &hop);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    out.error = "could not start an HTTP transfer";
    return out;
  }
  CURLcode result = CURLE_OK;
  CURLMcode multi_error = CURLM_OK;
  bool finished = false;
  bool idle_timeout = false;
  bool past_deadline = false;
  {
    const Attached attached(multi.get(), h);
    while (!finished) {
      int running = 0;
      multi_error = curl_multi_perform(multi.get(), &running);
      if (multi_error != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (finished) break;
      const auto now = Clock::now();
      if (bytes_arrived(hop)) hop.last_activity = now;
      if (now >= deadline) {
        past_deadline = true;
        break;
      }
      auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(200));
      if (hop.armed) {
        const auto idle = now - hop.last_activity;
        if (idle >= idle_limit) {
          idle_timeout = true;
          break;
        }
        wait = std::min(wait, idle_limit - idle);
      }
      const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::clamp<long long>(wait_ms, 1, 200)), nullptr);
    }
  }

  bytes_arrived(hop);  // what came with the last step, for the failure's text

  if (hop.failure != Hop::Failure::none) {
    out.error = http_reply::failure_text(hop);
    return out;
  }
  if (past_deadline) {
    out.error = "Operation timed out: the request did not finish within " +
                milliseconds_text(HTTP_DEADLINE_STEPS * idle_limit) + " milliseconds";
    return out;
  }
  if (idle_timeout) {
    out.error = "Operation timed out: no data from the server for " + milliseconds_text(idle_limit) + " milliseconds";
    return out;
  }
  if (multi_error != CURLM_OK) {
    out.error = curl_multi_strerror(multi_error);
    return out;
  }
  if (hop.stopped || result == CURLE_OK) {
    out.done = hop.headers_done;
    if (!out.done) out.error = "the server closed the connection without a reply";
    return out;
  }
  if (result == CURLE_OUT_OF_MEMORY && !hop.headers_done && !errbuf[0] && hop.received > CURL_MAX_HTTP_HEADER) {
    // The library refuses a header line longer than this with no text of its own but that of
    // a failed allocation, though it allocated nothing for it.
    out.error = "the reply's header is too large: a line of it is longer than " + std::to_string(CURL_MAX_HTTP_HEADER) +
                " bytes";
    return out;
  }
  out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  return out;
}

}  // namespace

HttpResponse http_get(const HttpRequest& request) {
  // Last to go: after every handle of the request.
  const ThreadStateRelease release;
  HttpResponse resp;
  try {
    global_init_once();
    UrlHandle url(curl_url());
    if (!url) {
      resp.error = "could not parse the URL";
      return resp;
    }
    // No scheme guessing: a URL must say whether it is http or https.
    const CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
    if (uc != CURLUE_OK) {
      resp.error = std::string("URL rejected: ") + curl_url_strerror(uc);
      return resp;
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is how an empty header value is sent.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (!next) {
        resp.error = "out of memory building the request";
        return resp;
      }
      headers.release();
      headers.reset(next);
    }

    const Clock::time_point deadline = monotonic::deadline_after(HTTP_DEADLINE_STEPS * step_limit(request));
    for (long followed = 0;; ++followed) {
      Hop hop;
      hop.body_policy = request.body;
      hop.max_body = request.max_body_bytes;
      hop.may_follow = followed < request.max_redirects;
      resp.url = url_text(url.get());
      const HopOutcome outcome = run_hop(url.get(), request, headers.get(), deadline, hop);
      resp.status = hop.status;
      if (!outcome.done) {
        resp.error = outcome.error;
        resp.headers = std::move(hop.headers);
        return resp;
      }
      if (hop.may_follow && is_followed_redirect(hop.status) && !hop.location.empty()) {
        UrlHandle next(curl_url_dup(url.get()));
        const bool resolved = next && curl_url_set(next.get(), CURLUPART_URL, hop.location.c_str(),
                                                   CURLU_ALLOW_SPACE) == CURLUE_OK;
        const std::string scheme = resolved ? url_scheme(next.get()) : std::string();
        if (resolved && (scheme == "http" || scheme == "https")) {
          url = std::move(next);
          continue;
        }
        // A target we cannot or will not go to: the redirect itself is the last reply.
      }
      resp.replied = true;
      resp.headers = std::move(hop.headers);
      resp.body = std::move(hop.body);
      return resp;
    }
  } catch (const std::exception& e) {
    resp.replied = false;
    resp.error = e.what();
  } catch (...) {
    resp.replied = false;
    resp.error = "HTTP request failed";
  }
  return resp;
}

}  // namespace platform

#pragma once
// How the HTTP client reads a reply's head, one header line at a time as the library hands the
// lines on: the status, the headers kept, and whether the body is wanted. Apart from the
// transfer so that it can be tried on any lines (tests/fuzz). Not for use outside src/platform.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace platform::http_reply {

bool is_followed_redirect(long status);

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 200"): exactly three digits, the
// first not 0, after the version and one blank, and then a blank or the line's end. Absent for
// any other line beginning with "HTTP/", which is a malformed reply.
std::optional<long> status_of(std::string_view status_line);

// What the header lines of one request on one connection said.
struct Head {
  HttpBody body_policy = HttpBody::read;
  bool may_follow = false;  // a redirect of this reply would be followed
  std::size_t max_body = 0;

  long status = 0;  // 0 until a well-formed status line came
  HttpHeaders headers;
  std::string location;
  bool headers_done = false;  // the final (non-1xx) reply's header block is complete
  bool stopped = false;       // the transfer was ended on purpose after the headers
  bool wants_body = true;
  // Why a line ended the transfer, when that is a failure. Nothing is allocated to say why.
  enum class Failure { none, malformed_status, body_too_large, out_of_memory } failure = Failure::none;
};

// Takes one header line (with its line end). Answers the line's length to go on, or 0 to end the
// transfer: the body is not wanted (`stopped`), or the reply is refused (`failure`). Throws only
// when memory runs out.
std::size_t take_header_line(Head& head, std::string_view line);

// The failure's text, for a head whose `failure` is set.
std::string failure_text(const Head& head);

}  // namespace platform::http_reply

#include "platform/http_reply_head.hpp"

#include <utility>

#include "common/decimal.hpp"
#include "common/text.hpp"

namespace platform::http_reply {
namespace {

std::string trim_http_space(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// True when a Content-Length value announces more than `max` bytes. Its leading digits are the
// length: a value that begins with anything else is not one, and the library judges it.
bool announces_more_than(std::string_view value, std::size_t max) {
  const std::string_view digits = value.substr(0, value.find_first_not_of("0123456789"));
  return !digits.empty() && !text::parse_digits(digits, max);
}

}  // namespace

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<long> status_of(std::string_view line) {
  // The library itself refuses an HTTP/1 status that is not three digits, but hands on the line
  // of a reply that calls itself "HTTP/2" on a plain connection whatever follows the version.
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return std::nullopt;
  const std::optional<std::uint64_t> code = text::parse_digits(line.substr(sp + 1, 3), 999);
  if (!code || *code < 100) return std::nullopt;
  const std::string_view rest = line.substr(sp + 4);
  if (!rest.empty() && rest[0] != ' ' && rest != "\r\n" && rest != "\n" && rest != "\r") return std::nullopt;
  return static_cast<long>(*code);
}

std::size_t take_header_line(Head& head, std::string_view line) {
  const std::size_t len = line.size();
  if (line.substr(0, 5) == "HTTP/") {
    // A new reply begins (after any 1xx ones): keep only its headers.
    head.headers.clear();
    head.location.clear();
    head.status = 0;
    const std::optional<long> status = status_of(line);
    if (!status) {
      head.failure = Head::Failure::malformed_status;
      return 0;
    }
    head.status = *status;
    return len;
  }
  if (trim_http_space(line).empty()) {
    if (head.status >= 100 && head.status < 200) return len;  // informational; the real reply follows
    head.headers_done = true;
    const bool success = head.status >= 200 && head.status < 300;
    const bool redirect = head.may_follow && is_followed_redirect(head.status) && !head.location.empty();
    head.wants_body = !redirect && (head.body_policy == HttpBody::read ||
                                    (head.body_policy == HttpBody::read_if_success && success));
    if (!head.wants_body) {
      head.stopped = true;
      return 0;  // ends the transfer; the connection is closed without reading the body
    }
    for (const auto& [name, value] : head.headers) {
      if (text::ascii_iequals(name, "content-length") && announces_more_than(value, head.max_body)) {
        head.failure = Head::Failure::body_too_large;
        return 0;
      }
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string value = trim_http_space(line.substr(colon + 1));
    if (text::ascii_iequals(name, "location")) head.location = value;
    head.headers.emplace_back(std::move(name), std::move(value));
  }
  return len;
}

std::string failure_text(const Head& head) {
  switch (head.failure) {
    case Head::Failure::malformed_status:
      // Worded as the library words the same fault of an HTTP/1 reply, so that both read alike.
      return "Unsupported response code in HTTP response";
    case Head::Failure::body_too_large:
      return "the reply's body is larger than " + std::to_string(head.max_body) + " bytes";
    case Head::Failure::none:
    case Head::Failure::out_of_memory: break;
  }
  return "out of memory while receiving the reply";
}

}  // namespace platform::http_reply

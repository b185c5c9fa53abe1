// The HTTP client's reading of a reply's head on fuzzed header lines, line by line as the library
// hands them on, against a plain reference of the status rule: a status line's code is taken
// only when it is exactly three digits (the first not 0), else the reply is refused as
// malformed; the status is never anything but 0 or such a code, and the transfer goes on or
// ends only as the rules say.
//
// Input: one byte of options (bits 0-1 the body policy, bit 2 whether a redirect would be
// followed, the rest the body limit in thousands of bytes), then the header lines, each ended by
// a line feed (the last one need not be).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/http_reply_head.hpp"

namespace {

using platform::HttpBody;
using platform::http_reply::Head;

// Straight from the rule: the line without its line end, split at blanks; its second word is
// the status, which must be three digits of which the first is not 0.
std::optional<long> reference_status(std::string_view line) {
  for (const std::string_view end : {"\r\n", "\n", "\r"}) {
    if (line.ends_with(end)) {
      line.remove_suffix(end.size());
      break;
    }
  }
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view word = line.substr(blank + 1, line.find(' ', blank + 1) - (blank + 1));
  if (word.size() != 3 || word < "100" || word > "999") return std::nullopt;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stol(std::string(word));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Head head;
  head.body_policy = static_cast<HttpBody>((data[0] & 3) % 3);
  head.may_follow = (data[0] & 4) != 0;
  head.max_body = static_cast<std::size_t>(data[0] >> 3) * 1000;

  for (std::size_t at = 0; at < input.size();) {
    const std::size_t end = input.find('\n', at);
    const std::string_view line = input.substr(at, end == std::string_view::npos ? end : end + 1 - at);
    at += line.size();
    const long status_before = head.status;
    const std::string what = kxfuzz::show(line) + " after status " + std::to_string(status_before);
    const std::size_t taken = platform::http_reply::take_header_line(head, line);
    KX_FUZZ_CHECK(taken == line.size() || taken == 0, what);
    KX_FUZZ_CHECK(head.status == 0 || (head.status >= 100 && head.status <= 999), what);
    if (line.substr(0, 5) == "HTTP/") {
      const std::optional<long> want = reference_status(line);
      KX_FUZZ_CHECK(want ? taken == line.size() && head.status == *want
                         : taken == 0 && head.failure == Head::Failure::malformed_status && head.status == 0,
                    what);
      KX_FUZZ_CHECK(head.headers.empty() && head.location.empty(), what);
    } else {
      KX_FUZZ_CHECK(head.status == status_before, what);
      KX_FUZZ_CHECK(head.failure != Head::Failure::malformed_status, what);
    }
    if (taken == 0) {
      // Ended: on purpose once the head is complete, or refused with a reason to give.
      KX_FUZZ_CHECK(head.stopped != (head.failure != Head::Failure::none), what);
      KX_FUZZ_CHECK(!head.stopped || (head.headers_done && !head.wants_body), what);
      KX_FUZZ_CHECK(head.failure == Head::Failure::none || !platform::http_reply::failure_text(head).empty(), what);
      break;
    }
    KX_FUZZ_CHECK(head.failure == Head::Failure::none && !head.stopped, what);
  }
  return 0;
}

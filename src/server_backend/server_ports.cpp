/*
 * Derives TCP port numbers from the configured health URLs. url_port splits a URL into scheme and
 * authority, takes the port after the host (or after the closing bracket of a bracketed host) and
 * otherwise falls back to 443 for "https" and 80 for anything else. server_port reads the single
 * health URL and gives 8080 when it cannot be read; monitored_ports merges the ports of every
 * health URL with the default ports.
 */
#include <algorithm>

#include "common/decimal.hpp"
#include "common/text.hpp"
#include "server_backend/server_backend.hpp"

namespace server_backend {

namespace detail {

std::optional<int> url_port(const std::string& url) {
  // Generic URL syntax: scheme ":" "//" authority path; the authority is user@host:port.
  std::string scheme;
  std::string rest = url;
  const std::size_t colon = url.find(':');
  // A scheme is taken only when the text before the first colon starts with a letter and holds
  // only letters, digits, '+', '-' and '.'. So "localhost:8080" gets the scheme "localhost" and no
  // "//" authority, which yields 80.
  if (colon != std::string::npos && colon > 0 && text::is_ascii_letter(url[0])) {
    const bool valid = std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
      return text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    });
    if (valid) {
      scheme = text::ascii_lower(url.substr(0, colon));
      rest = url.substr(colon + 1);
    }
  }
  std::string authority;
  if (rest.rfind("//", 0) == 0) {
    // The authority ends at the first '/', '?' or '#' after the "//", or at the end of the URL.
    const std::size_t end = rest.find_first_of("/?#", 2);
    authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
  }
  const bool open = authority.find('[') != std::string::npos;
  const bool close = authority.find(']') != std::string::npos;
  if (open != close) return std::nullopt;  // an unclosed bracketed host

  const std::size_t at = authority.rfind('@');
  const std::string hostinfo = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string port_text;
  const std::size_t bracket = hostinfo.find('[');
  if (bracket != std::string::npos) {
    const std::size_t end = hostinfo.find(']', bracket);
    const std::string after = end == std::string::npos ? "" : hostinfo.substr(end + 1);
    const std::size_t c = after.find(':');
    if (c != std::string::npos) port_text = after.substr(c + 1);
  } else {
    const std::size_t c = hostinfo.find(':');
    if (c != std::string::npos) port_text = hostinfo.substr(c + 1);
  }

  int port = 0;
  if (!port_text.empty()) {
    // A port text that parse_digits rejects with 65535 as its bound makes the whole URL
    // unreadable.
    const std::optional<std::uint64_t> v = text::parse_digits(port_text, 65535);
    if (!v) return std::nullopt;
    port = static_cast<int>(*v);
  }
  if (port != 0) return port;
  return scheme == "https" ? 443 : 80;
}

}  // namespace detail

int server_port(const MonitorConfig& cfg) { return detail::url_port(cfg.health_url).value_or(8080); }

std::vector<int> monitored_ports(const MonitorConfig& cfg) {
  // The list of health URLs wins when it is not empty; otherwise the single health URL is used.
  const std::vector<std::string> urls = cfg.health_urls.empty() ? std::vector<std::string>{cfg.health_url}
                                                                : cfg.health_urls;
  std::vector<int> ports;
  auto add = [&ports](int p) {
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  };
  for (const auto& url : urls) {
    if (auto p = detail::url_port(url)) add(*p);
  }
  // The URL ports come first, in first-seen order, then whichever of the default ports are not yet
  // listed.
  for (int p : DEFAULT_SERVER_PORTS) add(p);
  return ports;
}

}  // namespace server_backend

#include "server_backend/server_backend.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "common/unicode_case.hpp"

namespace fs = std::filesystem;

namespace server_backend {
namespace {

constexpr std::array<std::string_view, 6> KNOWN_LOG_NAMES{"kestrix.log",   "startup.log",        "service.log",
                                                          "bootstrap.log", "install-verify.log", "install.log"};
constexpr std::string_view DEFAULT_LOG_NAME = "kestrix.log";

bool is_known_log_name(std::string_view name) {
  return std::find(KNOWN_LOG_NAMES.begin(), KNOWN_LOG_NAMES.end(), name) != KNOWN_LOG_NAMES.end();
}

// File names here are case-sensitive, so "*.log" means exactly that suffix.
bool matches_log_pattern(std::string_view name) {
  constexpr std::string_view suffix = ".log";
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// One line of a text: [begin, end) is its content, [end, next) its terminator (maybe empty).
struct Line {
  std::size_t begin, end, next;
};

// Bytes that can begin a line boundary.
constexpr std::array<bool, 256> BOUNDARY_LEAD = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\n', '\r', '\x0b', '\x0c', '\x1c', '\x1d', '\x1e', '\xc2', '\xe2'}) t[c] = true;
  return t;
}();

// A final terminator makes no extra empty line; an empty text has no lines.
std::vector<Line> split_lines(std::string_view s) {
  std::vector<Line> lines;
  lines.reserve(s.size() / 48 + 1);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t begin = 0;
  for (std::size_t i = 0; i < n;) {
    // Skip eight bytes at a time while none is a control byte below 0x1f or a non-ASCII byte.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (((w - 0x1f1f1f1f1f1f1f1full) | w) & 0x8080808080808080ull) break;
      i += 8;
    }
    const std::size_t stop = std::min(n, i + 8);
    while (i < stop && !BOUNDARY_LEAD[p[i]]) ++i;
    if (i == stop) continue;
    const std::size_t len = text::line_boundary_at(s, i);
    if (len == 0) {
      ++i;
      continue;
    }
    lines.push_back({begin, i, i + len});
    i += len;
    begin = i;
  }
  if (begin < n) lines.push_back({begin, n, n});
  return lines;
}

std::string replace_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (std::size_t pos; (pos = s.find("\r\n", from)) != std::string_view::npos; from = pos + 2) {
    out.append(s, from, pos - from);
    out += '\n';
  }
  out.append(s, from, std::string_view::npos);
  return out;
}

std::string read_error(const std::string& what) { return "(read error: " + what + ")\n"; }

struct ReadOutcome {
  std::string bytes;
  std::string error;  // empty on success
};

// Reads up to `count` bytes at `start`. Opened without blocking, so a FIFO swapped in after the
// type test cannot stall the caller.
ReadOutcome read_range(const fs::path& path, std::uint64_t start, std::uint64_t count) {
  ReadOutcome r;
  const file_io::OpenedFile f = file_io::open_regular(path);
  if (!f.fd) {
    r.error = f.error ? std::strerror(f.error) : "not a regular file";
    return r;
  }
  r.bytes.resize(static_cast<std::size_t>(count));
  // Fewer bytes than asked for: the file shrank while we read, and what is there is kept.
  const file_io::IoResult got = file_io::pread_all(f.fd.get(), r.bytes.data(), r.bytes.size(), start);
  if (got.error != 0) r.error = std::strerror(got.error);
  r.bytes.resize(got.done);
  return r;
}

}  // namespace

std::vector<std::string> list_log_files(const fs::path& logs_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  if (fs::is_directory(logs_dir, ec)) {
    fs::directory_iterator it(logs_dir, ec);
    // An entry that cannot be read ends the listing with what was found so far.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (matches_log_pattern(name)) names.push_back(std::move(name));
    }
  }
  if (names.empty()) return {std::string(DEFAULT_LOG_NAME)};
  // std::string compares as unsigned bytes, which for UTF-8 is code-point order.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const bool ka = is_known_log_name(a), kb = is_known_log_name(b);
    if (ka != kb) return ka;
    return a < b;
  });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

TailResult tail_file(const fs::path& path, int max_lines, std::uint64_t offset) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {"(file not found: " + path.string() + ")\n", 0};

  const std::uintmax_t size_raw = fs::file_size(path, ec);
  if (ec) return {read_error(ec.message()), offset};
  const auto size = static_cast<std::uint64_t>(size_raw);
  if (offset > size) offset = 0;  // truncated or replaced by a shorter file: read afresh

  const std::uint64_t window_start = size > detail::TAIL_MAX_BYTES ? size - detail::TAIL_MAX_BYTES : 0;
  const std::uint64_t start = std::max(offset, window_start);

  ReadOutcome read = read_range(path, start, size - start);
  if (!read.error.empty()) return {read_error(read.error), offset};
  // Well-formed text, the usual case, needs no decoding pass.
  if (!text::is_valid_utf8(read.bytes)) read.bytes = text::decode_utf8_replace(read.bytes);
  std::string decoded = replace_crlf(read.bytes);

  if (offset != 0) return {std::move(decoded), size};

  std::vector<Line> lines = split_lines(decoded);
  std::size_t first = 0;
  if (start > 0 && !lines.empty()) first = 1;  // the read began inside the file
  const std::size_t keep = max_lines > 0 ? static_cast<std::size_t>(max_lines) : 0;
  if (lines.size() - first > keep) first = lines.size() - keep;
  if (first >= lines.size()) return {std::string(), size};
  const std::size_t from = lines[first].begin;
  return {decoded.substr(from, lines.back().next - from), size};
}

std::string filter_log_lines(std::string_view text, std::string_view level, std::string_view search) {
  if (text.empty()) return std::string();
  const bool by_level = !level.empty() && level != "ALL";
  const bool by_search = !search.empty();
  const std::string level_upper = by_level ? text::to_upper(level) : std::string();
  const std::string search_lower = by_search ? text::to_lower(search) : std::string();

  // Level words and most searches are ASCII: against a line none of whose characters maps to
  // ASCII, mapping the line's ASCII letters alone finds the same matches as the full mapping.
  auto is_ascii = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  const bool ascii_needles = is_ascii(level_upper) && is_ascii(search_lower);

  std::string out;
  out.reserve(by_level || by_search ? text.size() / 4 : text.size() + 1);
  std::string mapped;
  for (const Line& l : split_lines(text)) {
    const std::string_view line = text.substr(l.begin, l.end - l.begin);
    const bool ascii_only = (by_level || by_search) && ascii_needles && text::case_maps_keep_ascii_apart(line);
    if (by_level) {
      if (ascii_only) text::ascii_upper(line, mapped);
      else text::to_upper(line, mapped);
      if (mapped.find(level_upper) == std::string::npos) continue;
    }
    if (by_search) {
      if (ascii_only) text::ascii_lower(line, mapped);
      else text::to_lower(line, mapped);
      if (mapped.find(search_lower) == std::string::npos) continue;
    }
    out.append(line);
    out += '\n';
  }
  return out;
}

}  // namespace server_backend

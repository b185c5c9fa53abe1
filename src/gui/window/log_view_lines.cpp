#include "gui/window/log_view_lines.hpp"

#include <cstring>
#include <string_view>

namespace gui {
namespace {

// Every byte but a continuation byte begins a character, so a cut before such a byte never
// splits one (and a stray continuation byte counts for nothing).
bool begins_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Byte position of the character after the first `n` of `line`, or npos when it has no more.
std::size_t after_characters(std::string_view line, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!begins_character(line[i])) continue;
    if (seen == n) return i;
    ++seen;
  }
  return std::string_view::npos;
}

std::size_t count_characters(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += begins_character(c) ? 1 : 0;
  return n;
}

// Spans of the lines of `text`, without their line feeds.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const void* lf = std::memchr(text.data() + begin, '\n', text.size() - begin);
    const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
    fn(begin, end);
    begin = end + 1;
  }
}

}  // namespace

std::string cut_long_lines(std::string text, std::size_t max_chars) {
  // A line has at least as many bytes as characters: one no longer than the bound in bytes
  // needs no count. Most texts hold no long line at all and go back untouched.
  bool any_long = false;
  for_each_line(text, [&](std::size_t begin, std::size_t end) { any_long = any_long || end - begin > max_chars; });
  if (!any_long) return text;

  const std::string_view all(text);
  std::string out;
  for_each_line(all, [&](std::size_t begin, std::size_t end) {
    const std::string_view line = all.substr(begin, end - begin);
    const std::size_t cut = line.size() > max_chars ? after_characters(line, max_chars) : std::string_view::npos;
    if (cut == std::string_view::npos) {
      out.append(line);
    } else {
      const std::size_t left_out = count_characters(line.substr(cut));
      out.append(line.substr(0, cut));
      out.append("\u2026 (");
      out.append(std::to_string(left_out));
      out.append(left_out == 1 ? " character not shown)" : " characters not shown)");
    }
    if (end < all.size()) out += '\n';
  });
  return out;
}

}  // namespace gui

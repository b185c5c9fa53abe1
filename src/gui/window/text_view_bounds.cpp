#include "gui/window/text_view_bounds.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/process.hpp"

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

std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  for_each_line(text, [&](std::size_t, std::size_t) { ++n; });
  return n;
}

std::string lines_not_shown(std::size_t n) {
  return "\u2026 (" + std::to_string(n) + (n == 1 ? " line not shown)" : " lines not shown)");
}

void append_characters_not_shown(std::string& out, std::size_t n) {
  out.append("\u2026 (");
  out.append(std::to_string(n));
  out.append(n == 1 ? " character not shown)" : " characters not shown)");
}

// The last line of `part` that is a command's note of its cut output, or npos.
std::size_t last_cut_note(std::string_view part) {
  std::size_t end = part.size();
  while (end > 0) {
    const std::size_t lf = part.rfind('\n', end - 1);
    const std::size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
    if (platform::is_output_cut_note(part.substr(begin, end - begin))) return begin;
    if (begin == 0) break;
    end = begin - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t count_characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += begins_character(c) ? 1 : 0;
  return n;
}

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
      out.append(line.substr(0, cut));
      append_characters_not_shown(out, count_characters(line.substr(cut)));
    }
    if (end < all.size()) out += '\n';
  });
  return out;
}

std::string keep_whole_lines(std::string text, ShownEnd end, std::size_t max_chars) {
  if (text.size() <= max_chars) return text;  // no more characters than bytes
  const std::size_t total = count_characters(text);
  if (total <= max_chars) return text;

  const std::string_view all(text);
  if (end == ShownEnd::first) {
    // The lines that end, line feed included, within the first `max_chars` characters.
    const std::size_t limit = after_characters(all, max_chars);
    const std::size_t lf = limit == 0 ? std::string_view::npos : all.rfind('\n', limit - 1);
    const std::size_t keep = lf == std::string_view::npos ? 0 : lf + 1;
    const std::string_view left_out = all.substr(keep);
    const std::size_t note = last_cut_note(left_out);
    if (note == std::string_view::npos)
      return std::string(all.substr(0, keep)) + lines_not_shown(count_lines(left_out));
    const std::size_t note_end = std::min(left_out.find('\n', note), left_out.size());
    return std::string(all.substr(0, keep)) + lines_not_shown(count_lines(left_out) - 1) + "\n" +
           std::string(left_out.substr(note, note_end - note));
  }
  // The lines that begin within the last `max_chars` characters.
  const std::size_t limit = after_characters(all, total - max_chars);
  std::size_t keep = limit;
  if (keep > 0 && all[keep - 1] != '\n') {
    const std::size_t lf = all.find('\n', keep);
    keep = lf == std::string_view::npos ? all.size() : lf + 1;
  }
  const std::string_view kept = all.substr(keep);
  return lines_not_shown(count_lines(all.substr(0, keep))) + (kept.empty() ? "" : "\n") + std::string(kept);
}

std::string bounded_view_text(std::string text, ShownEnd end) {
  return keep_whole_lines(cut_long_lines(std::move(text)), end);
}

std::string bounded_message_text(std::string text, std::size_t max_chars) {
  if (text.size() <= max_chars) return text;  // no more characters than bytes
  const std::size_t cut = after_characters(text, max_chars);
  if (cut == std::string_view::npos) return text;
  const std::size_t left_out = count_characters(std::string_view(text).substr(cut));
  text.resize(cut);
  append_characters_not_shown(text, left_out);
  return text;
}

}  // namespace gui

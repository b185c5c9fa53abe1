#pragma once
// Bounds the length of the lines the LOGS view shows. Tk's text widget, wrapping by character,
// spends seconds working out the display height of a line of a few hundred kilobytes, so such
// a line is shown cut, with a note of how much was left out. The file itself is never cut.

#include <cstddef>
#include <string>

namespace gui {

namespace detail {
// Most characters of one line the LOGS view shows.
inline constexpr std::size_t LOG_VIEW_MAX_LINE_CHARS = 4000;
}  // namespace detail

// `text` with every line (ended by LF, or the last one without) of more than `max_chars`
// characters cut after its first `max_chars` and followed by "… (N characters not shown)".
// Counts and cuts by whole UTF-8 characters; shorter lines and the line feeds stay as they are.
std::string cut_long_lines(std::string text, std::size_t max_chars = detail::LOG_VIEW_MAX_LINE_CHARS);

}  // namespace gui

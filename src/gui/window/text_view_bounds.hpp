#pragma once
// Bounds what the window's text views show. Tk's text widget, wrapping by character, spends
// seconds working out the display height of a line of a few hundred kilobytes, so such a line
// is shown cut, with a note of how much was left out; and a view holds at most a few million
// characters, so that a long report or a busy log cannot fill memory. The source itself (the
// log file, the report) is never cut.

#include <cstddef>
#include <string>

namespace gui {

namespace detail {
// Most characters of one line a text view shows.
inline constexpr std::size_t VIEW_MAX_LINE_CHARS = 4000;
// Most characters a text view holds, line feeds included.
inline constexpr std::size_t VIEW_MAX_CHARS = 4'000'000;
}  // namespace detail

// `text` with every line (ended by LF, or the last one without) of more than `max_chars`
// characters cut after its first `max_chars` and followed by "… (N characters not shown)".
// Counts and cuts by whole UTF-8 characters; shorter lines and the line feeds stay as they are.
std::string cut_long_lines(std::string text, std::size_t max_chars = detail::VIEW_MAX_LINE_CHARS);

// Which end of a text a view shows: a report its beginning, a log its end.
enum class ShownEnd { first, last };

// `text` when it has at most `max_chars` characters; otherwise as many whole lines from its
// shown end as fit in `max_chars`, and a line "… (N lines not shown)" where the others were.
std::string keep_whole_lines(std::string text, ShownEnd end, std::size_t max_chars = detail::VIEW_MAX_CHARS);

// What a view whose content is replaced whole shows of `text`: its long lines cut, then at most
// the view's bound of characters in whole lines from `end`.
std::string bounded_view_text(std::string text, ShownEnd end);

}  // namespace gui

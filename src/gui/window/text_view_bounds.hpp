#pragma once
// Bounds what the window and the tray show of a text that a peer or a command handed over.
// Tk's text widget, wrapping by character, spends seconds working out the display height of a
// line of a few hundred kilobytes, so such a line is shown cut, with a note of how much was left
// out; and a view holds at most a few million characters, so that a long report or a busy log
// cannot fill memory. A message (the status bar's line, a balloon, a message box) is far
// shorter still: a label or a notification server lays it out whole. The source itself (the
// log file, the report, the command's output) is never cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace gui {

namespace detail {
// Most characters of one line a text view shows.
inline constexpr std::size_t VIEW_MAX_LINE_CHARS = 4000;
// Most characters a text view holds, line feeds included.
inline constexpr std::size_t VIEW_MAX_CHARS = 4'000'000;
// Most characters of a message, line feeds included.
inline constexpr std::size_t MESSAGE_MAX_CHARS = 2000;
}  // namespace detail

// Characters of a UTF-8 text as the bounds count them: every byte but a continuation byte.
std::size_t count_characters(std::string_view text);

// `text` with every line (ended by LF, or the last one without) of more than `max_chars`
// characters cut after its first `max_chars` and followed by "… (N characters not shown)".
// Counts and cuts by whole UTF-8 characters; shorter lines and the line feeds stay as they are.
std::string cut_long_lines(std::string text, std::size_t max_chars = detail::VIEW_MAX_LINE_CHARS);

// Which end of a text a view shows: a report its beginning, a log its end.
enum class ShownEnd { first, last };

// `text` when it has at most `max_chars` characters; otherwise as many whole lines from its
// shown end as fit in `max_chars`, and a line "… (N lines not shown)" where the others were.
// Showing the beginning, the last of the left-out lines that is a command's note of its own cut
// output follows that line, so that the operator still sees that the output was cut.
std::string keep_whole_lines(std::string text, ShownEnd end, std::size_t max_chars = detail::VIEW_MAX_CHARS);

// What a view whose content is replaced whole shows of `text`: its long lines cut, then at most
// the view's bound of characters in whole lines from `end`.
std::string bounded_view_text(std::string text, ShownEnd end);

// What a message shows of `text`: all of it when it has at most `max_chars` characters, else its
// first `max_chars` followed by "… (N characters not shown)".
std::string bounded_message_text(std::string text, std::size_t max_chars = detail::MESSAGE_MAX_CHARS);

}  // namespace gui

#pragma once
// Small text helpers shared across the manager. All texts are UTF-8.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Removes white space from both ends, as users of the settings expect: ASCII blanks and
// control separators plus the Unicode space characters.
std::string strip(std::string_view s);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes UTF-8, replacing each malformed sequence with U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);

// CR LF pairs and lone CRs become LF.
std::string normalize_newlines(std::string_view s);

// Code points of a well-formed UTF-8 text.
std::vector<char32_t> to_code_points(std::string_view s);
void append_utf8(std::string& out, char32_t cp);

// The first n code points of a UTF-8 text.
std::string prefix_code_points(std::string_view s, std::size_t n);

// Length of the line boundary at s[i], or 0. Boundaries: LF, CR, CR LF, VT, FF, FS, GS, RS,
// and the UTF-8 forms of NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
std::size_t line_boundary_at(std::string_view s, std::size_t i);

// The text up to its first line boundary.
std::string first_line(std::string_view s);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// One byte's class and case in ASCII alone, whatever the locale: a byte of a non-ASCII
// character is no letter or digit and keeps its case.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Case of the ASCII letters alone, whatever the locale; every other byte stays as it is. (The
// full Unicode mappings are in unicode_case.hpp.) The forms with `out` write into it (replaced),
// so a caller mapping many lines can reuse one buffer.
std::string ascii_lower(std::string_view s);
void ascii_lower(std::string_view s, std::string& out);
void ascii_upper(std::string_view s, std::string& out);
// True when the two differ at most in the case of ASCII letters ("Content-Length" and
// "content-length").
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace text

#pragma once
// Full Unicode case mappings of UTF-8 text, independent of any locale: one character may map
// to several ("ß" upper-cases to "SS", "İ" lower-cases to "i" plus a combining dot), and a
// capital sigma lower-cases to the final form at the end of a word. (The ASCII-only mappings
// are in text.hpp.)

#include <string>
#include <string_view>

namespace text {

std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// Same, writing into `out` (replaced), so a caller mapping many lines can reuse one buffer.
void to_upper(std::string_view s, std::string& out);
void to_lower(std::string_view s, std::string& out);

// True when no character of `s` has an upper- or lower-case mapping that yields an ASCII
// character (as "\u0131" upper-cases to "I" and the Kelvin sign lower-cases to "k"). For such a
// text, matching an ASCII needle against its full mapping is the same as matching it against
// its ASCII-only mapping. Bytes that are not UTF-8 answer false.
bool case_maps_keep_ascii_apart(std::string_view s);

}  // namespace text

#pragma once
// Full Unicode case mappings of UTF-8 text, independent of any locale: one character may map
// to several ("ß" upper-cases to "SS", "İ" lower-cases to "i" plus a combining dot), and a
// capital sigma lower-cases to the final form at the end of a word.

#include <string>
#include <string_view>

namespace text {

std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// Same, writing into `out` (replaced), so a caller mapping many lines can reuse one buffer.
void to_upper(std::string_view s, std::string& out);
void to_lower(std::string_view s, std::string& out);

}  // namespace text

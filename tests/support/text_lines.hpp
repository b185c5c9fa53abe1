#pragma once
// A text split at its line feeds: as a view shows it line by line, or as a record file holds
// its entries.

#include <string>
#include <vector>

namespace kxtest {

// Every piece between line feeds, the last one too (empty when the text ends with a line feed).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The lines of a file that ends every entry with a line feed, as a line-by-line read gives them:
// nothing after the last line feed, a last line without one taken too, none in an empty text.
inline std::vector<std::string> record_lines(const std::string& text) {
  std::vector<std::string> out = lines_of(text);
  if (out.back().empty()) out.pop_back();
  return out;
}

}  // namespace kxtest

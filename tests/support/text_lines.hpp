#pragma once
// A text split at its line feeds, for tests that look at what a view shows line by line.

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

}  // namespace kxtest

#pragma once

#include <string>
#include <vector>

namespace updater {

inline constexpr const char* DEFAULT_SERVICE = "DizuzevOdoze";

struct Options {
  std::string source;
  std::string service = DEFAULT_SERVICE;
  std::string dest;
};

enum class ParseOutcome { ok, help, error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::ok;
  std::string error;  // one line, set when outcome is error
  Options options;
};

// Arguments without the program name. Parsing stops at the first non-option or after "--";
// whatever follows is ignored.
ParseResult parse_command_line(const std::vector<std::string>& args);

// The usage text, ending with a line end.
std::string usage();

}  // namespace updater

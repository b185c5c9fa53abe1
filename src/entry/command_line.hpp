#pragma once
// The manager's command line: three switches and the help switch, in the conventional layout of
// usage line, description, options and "prog: error: ..." lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace entry {

struct Options {
  bool tray = false;
  bool minimized = false;
  bool gui = false;
};

// What to do instead of running: print `out` to standard output and `err` to standard error,
// then end with `status` (0 after the help, 2 after an error).
struct EarlyExit {
  int status = 0;
  std::string out;
  std::string err;
};

struct ParsedCommandLine {
  Options options;
  std::optional<EarlyExit> exit;
};

// `args` without the program name; `prog` is the name the usage line shows.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::string_view prog);

// The name the usage line shows for argv[0]: its base name.
std::string program_name(std::string_view argv0);

std::string usage_line(std::string_view prog);
std::string help_text(std::string_view prog);

}  // namespace entry

/*
 * Parses the manager's arguments against a fixed table of switches and builds the help and error
 * texts that go with them. parse_command_line walks the arguments once: a long switch may be
 * shortened to any prefix that matches one switch alone, "-h" may repeat, and a value attached to
 * a switch is an error. Unrecognized arguments are gathered and reported together after the walk,
 * while the help, an ambiguous prefix or an attached value ends the parse at once with an
 * EarlyExit.
 */
#include "entry/command_line.hpp"

#include <array>

namespace entry {
namespace {

// Total width of a help line; the help text wraps into what is left after the switch column.
constexpr std::size_t HELP_WIDTH = 78;

enum class Switch { HELP, TRAY, MINIMIZED, GUI };

struct Entry {
  Switch which;
  std::string_view long_name;
  std::string_view invocation;  // as the help lists it
  std::string_view help;
};

// In the order the help lists them; the help switch first.
constexpr std::array<Entry, 4> SWITCHES = {{
    {Switch::HELP, "--help", "-h, --help", "show this help message and exit"},
    {Switch::TRAY, "--tray", "--tray", "Start in notification area with window hidden (alias for --minimized)"},
    {Switch::MINIMIZED, "--minimized", "--minimized", "Start with window hidden; use tray icon to open the manager"},
    {Switch::GUI, "--gui", "--gui", "Show manager window (default)"},
}};

// The help switch is named by both of its spellings in error messages.
std::string display_name(const Entry& e) { return e.which == Switch::HELP ? "-h/--help" : std::string(e.long_name); }

EarlyExit error_exit(std::string_view prog, const std::string& message) {
  return {2, {}, usage_line(prog) + "\n" + std::string(prog) + ": error: " + message + "\n"};
}

EarlyExit value_given(std::string_view prog, const Entry& e, std::string_view value) {
  return error_exit(prog, "argument " + display_name(e) + ": ignored explicit argument '" + std::string(value) + "'");
}

// Words of `text` filled into lines of at most `width` characters.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // find gives npos for the last word; min clamps it so that word runs to the end, and pos then
    // passes the end and stops the loop.
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    const std::string_view word = text.substr(pos, end - pos);
    pos = end + 1;
    // Repeated spaces yield empty words, which are skipped so they never add a second separator.
    if (word.empty()) continue;
    // An empty line always takes the next word, so a word wider than `width` still gets a line of
    // its own. With width 10, "show this help" gives "show this" (9 characters) and then "help".
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

std::string program_name(std::string_view argv0) {
  const auto slash = argv0.rfind('/');
  std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  // An empty argv[0], or one ending in a slash, leaves no base name, and a fixed name is shown
  // instead.
  return base.empty() ? std::string("ZozuvivUzazarUvidizo") : std::string(base);
}

std::string usage_line(std::string_view prog) {
  return "usage: " + std::string(prog) + " [-h] [--tray] [--minimized] [--gui]";
}

std::string help_text(std::string_view prog) {
  std::size_t longest = 0;
  for (const auto& e : SWITCHES) longest = std::max(longest, e.invocation.size());
  // Indent of two, the longest invocation, then a gap of two: "--minimized" has 11 characters, so
  // the column is 15 and the help text gets 63.
  const std::size_t column = 2 + longest + 2;
  std::string out = usage_line(prog) + "\n\nKestrix Server Manager\n\noptions:\n";
  for (const auto& e : SWITCHES) {
    std::string line = "  " + std::string(e.invocation);
    // Pads the invocation to the column; none is cut, since the column is always two wider than
    // the longest.
    line.resize(column, ' ');
    const auto lines = wrap(e.help, HELP_WIDTH - column);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += (i == 0 ? line : std::string(column, ' ')) + lines[i] + "\n";
    }
  }
  return out;
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::string_view prog) {
  ParsedCommandLine result;
  std::vector<std::string> unrecognized;
  bool options_ended = false;
  for (const std::string& arg : args) {
    if (options_ended) {
      // The manager takes no positional arguments.
      unrecognized.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // The first "--" only ends the options; what follows it is positional, a later "--" too.
      options_ended = true;
      continue;
    }
    const Entry* entry = nullptr;
    std::optional<std::string_view> value;
    // Only arguments longer than "--" are long switches; a lone "--" was taken above.
    if (arg.size() > 2 && arg.starts_with("--")) {
      const std::string_view text(arg);
      const auto eq = text.find('=');
      const std::string_view name = text.substr(0, eq);
      if (eq != std::string_view::npos) value = text.substr(eq + 1);
      std::vector<const Entry*> matches;
      for (const auto& e : SWITCHES) {
        // An exact name wins at once, even where it is also a prefix of another switch.
        if (e.long_name == name) {
          matches = {&e};
          break;
        }
        if (e.long_name.starts_with(name)) matches.push_back(&e);
      }
      // Two or more prefix matches end the parse with an error that lists them in table order.
      if (matches.size() > 1) {
        std::string names;
        for (const Entry* m : matches) names += (names.empty() ? "" : ", ") + std::string(m->long_name);
        result.exit = error_exit(prog, "ambiguous option: " + arg + " could match " + names);
        return result;
      }
      if (matches.empty()) {
        unrecognized.push_back(arg);
        continue;
      }
      entry = matches.front();
    } else if (arg.starts_with("-h")) {
      entry = &SWITCHES[0];
      std::string_view rest = std::string_view(arg).substr(2);
      while (rest.starts_with('h')) rest.remove_prefix(1);  // "-hh": the switch twice
      if (!rest.empty()) value = rest.starts_with('=') ? rest.substr(1) : rest;
    } else {
      unrecognized.push_back(arg);
      continue;
    }
    // Even an empty value, as in "--gui=", ends the parse with status 2.
    if (value) {
      result.exit = value_given(prog, *entry, *value);
      return result;
    }
    switch (entry->which) {
      // The help ends the parse at once, so arguments after it are never checked.
      case Switch::HELP: result.exit = EarlyExit{0, help_text(prog), {}}; return result;
      case Switch::TRAY: result.options.tray = true; break;
      case Switch::MINIMIZED: result.options.minimized = true; break;
      case Switch::GUI: result.options.gui = true; break;
    }
  }
  // Reached only when no early exit returned; the arguments are joined by spaces in the order
  // given.
  if (!unrecognized.empty()) {
    std::string joined;
    for (const auto& a : unrecognized) joined += (joined.empty() ? "" : " ") + a;
    result.exit = error_exit(prog, "unrecognized arguments: " + joined);
  }
  return result;
}

}  // namespace entry

/*
 * Reads the updater's options from the argument list and builds the usage text, both from one
 * table of option entries. Each entry ties an option name to a string member of Options by member
 * pointer, so parsing stores a value without a branch per option and the usage lists the same
 * names. Parsing stops at the first argument that is not an option and returns at once on help or
 * on any error.
 */
#include "options.hpp"

#include <cstddef>

namespace updater {

namespace {

struct OptionInfo {
  const char* name;
  const char* placeholder;
  const char* help;
  // A pointer to the std::string member of Options that receives this option's value.
  std::string Options::*field;
};

// Kept in alphabetical order: the usage lists them as they stand here.
const OptionInfo OPTION_TABLE[] = {
    {"dest", "<path>", "install path (default: beside this updater)", &Options::dest},
    {"service", "<name>", "Windows service name", &Options::service},
    {"source", "<path>", "new kx-agent.exe path", &Options::source},
};

const OptionInfo* find_option(const std::string& name) {
  for (const auto& option : OPTION_TABLE) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
  ParseResult result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option, or a lone "-"
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // A name may not start with a third dash or with "=", so "---source" and "-=x" are refused
    // rather than looked up.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.outcome = ParseOutcome::error;
      result.error = "bad option syntax: " + arg;
      return result;
    }
    std::string value;
    bool has_value = false;
    // The first "=" splits name from value, so "--source=a=b" stores "a=b" and "-dest=" stores an
    // empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // Help is checked before the table and answered at once, even after other options or with a
    // value such as "-help=x".
    if (name == "h" || name == "help") {
      result.outcome = ParseOutcome::help;
      return result;
    }
    const OptionInfo* option = find_option(name);
    if (option == nullptr) {
      result.outcome = ParseOutcome::error;
      result.error = "unknown option: -" + name;
      return result;
    }
    if (!has_value) {
      // The next argument is the value whatever it looks like, so "-source -x" names a
      // file called "-x".
      if (i + 1 >= args.size()) {
        result.outcome = ParseOutcome::error;
        result.error = "option needs a value: -" + name;
        return result;
      }
      value = args[++i];
    }
    // A repeated option overwrites the earlier value.
    result.options.*(option->field) = value;
  }
  return result;
}

std::string usage() {
  std::string text =
      "usage: kx-agent-updater [options]\n"
      "options take one or two dashes and their value after \"=\" or as the next argument:\n";
  for (const auto& option : OPTION_TABLE) {
    std::string left = std::string("  -") + option.name + " " + option.placeholder;
    // Pads the left column to 21 characters so the help texts line up; a longer left part gets
    // only the one following space.
    if (left.size() < 21) left.resize(21, ' ');
    text += left + " " + option.help;
    // Only the service row gets its default appended.
    if (option.field == &Options::service) {
      text += std::string(" (default \"") + DEFAULT_SERVICE + "\")";
    }
    text += "\n";
  }
  return text;
}

}  // namespace updater

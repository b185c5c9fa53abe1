// The manager's command line from fuzzed arguments (the input split at NUL bytes). The help and
// every error come in their fixed layout, an error names what the arguments said, and a command
// line that parses sets exactly the switches it names (each by a prefix of its long name), in
// any order, as their canonical spelling does.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "entry/command_line.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::string_view PROG = "prog";
constexpr std::string_view SWITCHES[] = {"--tray", "--minimized", "--gui"};

// The switch (other than the help) that `arg` names on a command line that parses: a prefix of
// its long name, of more than the two dashes; empty when it names none.
std::string_view switch_named(const std::string& arg) {
  if (arg.size() <= 2 || arg.find('=') != std::string::npos) return {};
  for (std::string_view s : SWITCHES)
    if (s.starts_with(arg)) return s;
  return {};
}

bool contains(const std::vector<std::string>& args, std::string_view text) {
  return std::any_of(args.begin(), args.end(), [text](const std::string& a) { return a.find(text) != a.npos; });
}

// Whether the parser takes `arg` (before any "--") for a switch: "-h" and what follows it, or more
// than two dashes' worth of a prefix of a long name, up to an "=".
bool taken_for_a_switch(const std::string& arg) {
  if (arg.starts_with("-h")) return true;
  if (arg.size() <= 2 || !arg.starts_with("--")) return false;
  const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
  if (std::string_view("--help").starts_with(name)) return true;
  return std::any_of(std::begin(SWITCHES), std::end(SWITCHES),
                     [name](std::string_view s) { return s.starts_with(name); });
}

void check_error(const std::vector<std::string>& args, const std::string& err, const std::string& ctx) {
  const std::string start = entry::usage_line(PROG) + "\n" + std::string(PROG) + ": error: ";
  KX_FUZZ_CHECK(err.starts_with(start) && err.ends_with("\n"), ctx + kxfuzz::show(err));
  const std::string message = err.substr(start.size(), err.size() - start.size() - 1);
  constexpr std::string_view unrecognized = "unrecognized arguments: ";
  constexpr std::string_view explicit_value = ": ignored explicit argument '";
  constexpr std::string_view ambiguous = "ambiguous option: ";
  if (message.starts_with(unrecognized)) {
    // Every argument after the first "--" and every one before it not taken for a switch, in order.
    std::string expected;
    bool ended = false;
    for (const auto& a : args) {
      if (!ended && a == "--") ended = true;
      else if (ended || !taken_for_a_switch(a)) expected += (expected.empty() ? "" : " ") + a;
    }
    KX_FUZZ_CHECK(message.substr(unrecognized.size()) == expected, ctx + kxfuzz::show(message));
  } else if (message.starts_with("argument ")) {
    const auto at = message.find(explicit_value);
    KX_FUZZ_CHECK(at != std::string::npos && message.ends_with("'"), ctx + kxfuzz::show(message));
    const std::size_t from = at + explicit_value.size();
    KX_FUZZ_CHECK(contains(args, message.substr(from, message.size() - 1 - from)), ctx + kxfuzz::show(message));
  } else {
    KX_FUZZ_CHECK(message.starts_with(ambiguous), ctx + kxfuzz::show(message));
    const std::string option = message.substr(ambiguous.size(), message.rfind(" could match ") - ambiguous.size());
    KX_FUZZ_CHECK(std::find(args.begin(), args.end(), option) != args.end(), ctx + kxfuzz::show(message));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = kxfuzz::split_args(data, size);
  const std::string ctx = kxfuzz::show_args(args);

  const entry::ParsedCommandLine r = entry::parse_command_line(args, PROG);
  if (r.exit) {
    KX_FUZZ_CHECK(r.exit->status == 0 || r.exit->status == 2, ctx);
    if (r.exit->status == 0) {
      KX_FUZZ_CHECK(r.exit->out == entry::help_text(PROG) && r.exit->err.empty(), ctx);
      KX_FUZZ_CHECK(std::any_of(args.begin(), args.end(),
                                [](const std::string& a) {
                                  return a.starts_with("-h") ||
                                         (a.size() > 2 && std::string_view("--help").starts_with(a));
                                }),
                    ctx);
    } else {
      KX_FUZZ_CHECK(r.exit->out.empty(), ctx);
      check_error(args, r.exit->err, ctx);
    }
    return 0;
  }

  // Parsed: every argument names a switch, but for one "--" at the end.
  std::vector<std::string> named;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      KX_FUZZ_CHECK(i + 1 == args.size(), ctx);
      continue;
    }
    const std::string_view s = switch_named(args[i]);
    KX_FUZZ_CHECK(!s.empty(), ctx);
    named.emplace_back(s);
  }
  const auto has = [&named](std::string_view s) { return std::find(named.begin(), named.end(), s) != named.end(); };
  KX_FUZZ_CHECK(
      r.options.tray == has("--tray") && r.options.minimized == has("--minimized") && r.options.gui == has("--gui"),
      ctx);
  std::reverse(named.begin(), named.end());
  const entry::ParsedCommandLine canonical = entry::parse_command_line(named, PROG);
  KX_FUZZ_CHECK(!canonical.exit && canonical.options.tray == r.options.tray &&
                    canonical.options.minimized == r.options.minimized && canonical.options.gui == r.options.gui,
                ctx);
  return 0;
}

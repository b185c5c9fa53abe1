/*
 * Checks parse_command_line against tables of argument lists, always with PROG as the program
 * name. Accepted lists leave exit empty and set the tray, minimized and gui switches. Problems
 * fill exit with status 2, empty standard output, and the usage text followed by the error line on
 * standard error. A help switch fills exit with status 0 and the help text on standard output,
 * even after unknown arguments.
 */
#include "entry/command_line.hpp"
#include "entry/expected_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using entry::parse_command_line;

// Passed as the program name; it must reappear at the start of every error line.
const std::string PROG = "ZozuvivUzazarUvidizo";
using kxtest::USAGE;

TEST(CommandLine, SwitchesAndTheirLeadingParts) {
  const struct {
    std::vector<std::string> args;
    // The switch values expected after parsing, in the same order as the options fields checked
    // below.
    bool tray, minimized, gui;
  } cases[] = {
      {{}, false, false, false},
      {{"--tray"}, true, false, false},
      {{"--minimized"}, false, true, false},
      {{"--gui"}, false, false, true},
      {{"--t"}, true, false, false},
      {{"--mi"}, false, true, false},
      {{"--minim"}, false, true, false},
      {{"--g"}, false, false, true},
      {{"--tray", "--tray", "--gui", "--tr"}, true, false, true},
      {{"--gui", "--minimized"}, false, true, true},
      // "--" ends the options and nothing follows it.
      {{"--"}, false, false, false},
      {{"--tray", "--"}, true, false, false},
  };
  // Each row is checked on its own, so a failure message shows the row's arguments through shown.
  for (const auto& c : cases) {
    const auto r = parse_command_line(c.args, PROG);
    const std::string shown = ::testing::PrintToString(c.args);
    // The streamed message is only evaluated when the assertion fails, so r.exit->err is read only
    // when exit is set.
    ASSERT_FALSE(r.exit) << shown << r.exit->err;
    EXPECT_EQ(r.options.tray, c.tray) << shown;
    EXPECT_EQ(r.options.minimized, c.minimized) << shown;
    EXPECT_EQ(r.options.gui, c.gui) << shown;
  }
}

TEST(CommandLine, ProblemsGiveUsageAndAnErrorWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"x"}, "unrecognized arguments: x"},
      {{"x", "--gui", "-y", "--tray"}, "unrecognized arguments: x -y"},
      {{"-"}, "unrecognized arguments: -"},
      {{"--trayx"}, "unrecognized arguments: --trayx"},
      {{"-t"}, "unrecognized arguments: -t"},
      // No positional arguments at all, also after the end of the options, where switches,
      // the help switch and a second "--" are positional.
      {{"--", "--tray"}, "unrecognized arguments: --tray"},
      {{"--gui", "--", "--", "x"}, "unrecognized arguments: -- x"},
      {{"--", "--help"}, "unrecognized arguments: --help"},
      {{"-y", "--", "-h"}, "unrecognized arguments: -y -h"},
      {{"--tray=1"}, "argument --tray: ignored explicit argument '1'"},
      {{"--mi="}, "argument --minimized: ignored explicit argument ''"},
      {{"--help=yes"}, "argument -h/--help: ignored explicit argument 'yes'"},
      {{"-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
      // A value ends the parse at once, before a later help switch.
      {{"--gui=0", "--help"}, "argument --gui: ignored explicit argument '0'"},
      {{"--=x"}, "ambiguous option: --=x could match --help, --tray, --minimized, --gui"},
  };
  for (const auto& c : cases) {
    const auto r = parse_command_line(c.args, PROG);
    const std::string shown = ::testing::PrintToString(c.args);
    ASSERT_TRUE(r.exit) << shown;
    EXPECT_EQ(r.exit->status, 2) << shown;
    EXPECT_EQ(r.exit->out, "") << shown;
    // For {"x"} this expects USAGE followed by PROG + ": error: unrecognized arguments: x\n".
    EXPECT_EQ(r.exit->err, USAGE + PROG + ": error: " + c.error + "\n") << shown;
  }
}

// Whichever comes first decides: {"--tray", "-h", "--tray=1"} reaches help before the value error,
// while {"--gui=0", "--help"} above stops at the value.
TEST(CommandLine, HelpWinsOverEarlierUnknownArguments) {
  const std::string& help = kxtest::HELP;
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--help"}, {"--h"}, {"--he"}, {"-hh"}, {"x", "--bogus", "--help"}, {"--tray", "-h", "--tray=1"}};
  for (const auto& args : cases) {
    const auto r = parse_command_line(args, PROG);
    ASSERT_TRUE(r.exit) << ::testing::PrintToString(args);
    // Help always gives status 0, with nothing on standard error.
    EXPECT_EQ(r.exit->status, 0);
    EXPECT_EQ(r.exit->out, help);
    EXPECT_EQ(r.exit->err, "");
  }
}

}  // namespace

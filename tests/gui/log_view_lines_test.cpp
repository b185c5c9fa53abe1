// Cutting the LOGS view's long lines: by whole UTF-8 characters, never the line feeds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/window/log_view_lines.hpp"

namespace {

TEST(CutLongLines, KeepsTheFirstCharactersOfEachLongLineAndSaysHowManyWentMissing) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases{
      {"empty", "", 3, ""},
      {"at the bound", "abc\n", 3, "abc\n"},
      {"one over", "abcd\n", 3, "abc… (1 character not shown)\n"},
      {"no final line feed", "abcdef", 3, "abc… (3 characters not shown)"},
      // More bytes than the bound but no more characters: nothing to cut.
      {"two-byte characters at the bound", "ééé\n", 3, "ééé\n"},
      {"two-byte characters over", "éééé\n", 3, "ééé… (1 character not shown)\n"},
      {"one to four bytes each", "a€😀bc\n", 3, "a€😀… (2 characters not shown)\n"},
      {"cut right before a four-byte character", "ab😀cd", 2, "ab… (3 characters not shown)"},
      {"counted in characters, not bytes", "ab€€€€", 2, "ab… (4 characters not shown)"},
      {"lines between stay", "x\nabcdef\n\nwxyz\n", 3, "x\nabc… (3 characters not shown)\n\nwxy… (1 character not shown)\n"},
      {"a truncated sequence at the end counts as one", "abc\xE2\x82", 3, "abc… (1 character not shown)"},
  };
  for (const auto& c : cases) EXPECT_EQ(gui::cut_long_lines(c.text, c.max), c.want) << c.what;
}

}  // namespace

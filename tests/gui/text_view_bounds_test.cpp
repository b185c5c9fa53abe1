// What the text views show of a text: long lines cut by whole UTF-8 characters, never the line
// feeds; a text past the view's bound kept to whole lines from the end the view shows. And what
// a message shows: its first characters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/window/text_view_bounds.hpp"

namespace {

// What the command runner writes after an output it cut.
const std::string kCutNote = "… (output cut after its first 4 MiB; 805696 more bytes not kept)";
const std::string kOtherCutNote = "… (output cut after its first 4 MiB; 12 more bytes not kept)";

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
      {"lines between stay", "x\nabcdef\n\nwxyz\n", 3,
       "x\nabc… (3 characters not shown)\n\nwxy… (1 character not shown)\n"},
      {"a truncated sequence at the end counts as one", "abc\xE2\x82", 3, "abc… (1 character not shown)"},
  };
  for (const auto& c : cases) EXPECT_EQ(gui::cut_long_lines(c.text, c.max), c.want) << c.what;
}

TEST(KeepWholeLines, KeepsTheLinesThatFitFromTheShownEndAndSaysHowManyWentMissing) {
  using gui::ShownEnd;
  struct Case {
    const char* what;
    std::string text;
    ShownEnd end;
    std::size_t max;
    std::string want;
  };
  // "one\ntwo\nthree" has 13 characters; each of its first two lines takes 4 with its line feed.
  const std::vector<Case> cases{
      {"empty", "", ShownEnd::first, 0, ""},
      {"at the bound", "one\ntwo\nthree", ShownEnd::first, 13, "one\ntwo\nthree"},
      {"at the bound, from the end", "one\ntwo\nthree", ShownEnd::last, 13, "one\ntwo\nthree"},
      {"one over: the last line goes", "one\ntwo\nthree", ShownEnd::first, 12, "one\ntwo\n… (1 line not shown)"},
      {"one over: the first line goes", "one\ntwo\nthree", ShownEnd::last, 12, "… (1 line not shown)\ntwo\nthree"},
      {"a line feed at the bound belongs to its line", "one\ntwo\nthree", ShownEnd::first, 8,
       "one\ntwo\n… (1 line not shown)"},
      {"a line that begins at the bound is kept", "one\ntwo\nthree", ShownEnd::last, 9,
       "… (1 line not shown)\ntwo\nthree"},
      {"a line cut by the bound goes whole", "one\ntwo\nthree", ShownEnd::first, 7, "one\n… (2 lines not shown)"},
      {"a line cut by the bound goes whole, from the end", "one\ntwo\nthree", ShownEnd::last, 8,
       "… (2 lines not shown)\nthree"},
      {"a final line feed", "one\ntwo\nthree\n", ShownEnd::first, 9, "one\ntwo\n… (1 line not shown)"},
      {"a final line feed, from the end", "one\ntwo\nthree\n", ShownEnd::last, 6, "… (2 lines not shown)\nthree\n"},
      {"empty lines count", "\n\n\nend", ShownEnd::last, 3, "… (3 lines not shown)\nend"},
      {"no line fits", "one\ntwo", ShownEnd::first, 2, "… (2 lines not shown)"},
      {"no line fits, from the end", "one\ntwo", ShownEnd::last, 2, "… (2 lines not shown)"},
      // Counted in characters: six bytes of "€€" are two of them.
      {"counted in characters, not bytes", "€€\n€€\n€€", ShownEnd::first, 6, "€€\n€€\n… (1 line not shown)"},
      {"counted in characters, from the end", "€€\n€€\n€€", ShownEnd::last, 5, "… (1 line not shown)\n€€\n€€"},
      // A command's note of its cut output, left out with the lines after the beginning, still
      // follows: the operator sees that the output was cut.
      {"a command's cut note among the lines left out", "one\ntwo\n" + kCutNote + "\nexit 1", ShownEnd::first, 8,
       "one\ntwo\n… (1 line not shown)\n" + kCutNote},
      {"the last of two notes", kCutNote + "\none\n" + kOtherCutNote + "\ntwo", ShownEnd::first, 2,
       "… (3 lines not shown)\n" + kOtherCutNote},
      {"a shown note stays where it is", kCutNote + "\none\ntwo", ShownEnd::first, kCutNote.size() + 1,
       kCutNote + "\n… (2 lines not shown)"},
      {"a line that only looks like the note", "one\n… (output cut after its first 4 MiB; many more bytes not kept)",
       ShownEnd::first, 4, "one\n… (1 line not shown)"},
      {"from the end the note is shown anyway", "one\ntwo\n" + kCutNote, ShownEnd::last, kCutNote.size() + 4,
       "… (1 line not shown)\ntwo\n" + kCutNote},
  };
  for (const auto& c : cases) EXPECT_EQ(gui::keep_whole_lines(c.text, c.end, c.max), c.want) << c.what;
}

TEST(BoundedMessageText, KeepsTheFirstCharactersAndSaysHowManyWentMissing) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases{
      {"empty", "", 3, ""},
      {"at the bound", "abc", 3, "abc"},
      {"one over", "abcd", 3, "abc… (1 character not shown)"},
      {"line feeds count and may be cut", "a\nb\nc\n", 3, "a\nb… (3 characters not shown)"},
      {"more bytes than the bound but no more characters", "€€€", 3, "€€€"},
      {"counted in characters, not bytes", "a€😀bc", 3, "a€😀… (2 characters not shown)"},
  };
  for (const auto& c : cases) EXPECT_EQ(gui::bounded_message_text(c.text, c.max), c.want) << c.what;
}

}  // namespace

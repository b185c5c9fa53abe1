// Which family the window asks for in place of each Windows family, for what is installed.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gui/window/window_fonts.hpp"

namespace {

TEST(WindowFonts, TheWindowsFamilyThenItsStandInThenTheToolkitsFallBack) {
  struct Case {
    const char* what;
    std::vector<std::string> installed;
    std::optional<std::string> ui, text;  // none: the requested family is asked for, and not installed
  };
  const std::vector<Case> cases{
      {"neither", {"DejaVu Sans", "DejaVu Sans Mono"}, {}, {}},
      {"nothing listed", {}, {}, {}},
      {"the stand-ins",
       {"DejaVu Sans", "Liberation Mono", "Liberation Sans", "Liberation Serif"},
       "Liberation Sans",
       "Liberation Mono"},
      {"the Windows families win",
       {"Consolas", "Liberation Mono", "Liberation Sans", "Segoe UI"},
       "Segoe UI",
       "Consolas"},
      {"each on its own", {"Liberation Mono", "Segoe UI"}, "Segoe UI", "Liberation Mono"},
      // Fontconfig matches families without regard to case; the layout's own spelling is kept.
      {"another case", {"segoe ui", "LIBERATION MONO"}, "Segoe UI", "Liberation Mono"},
      // A family of another name is another face, of other widths.
      {"no near names", {"Liberation Sans Narrow", "Segoe UI Light", "Consolas Bold"}, {}, {}},
      // Each stand-in serves its own family only.
      {"no crossing", {"Liberation Mono"}, {}, "Liberation Mono"},
  };
  for (const auto& c : cases) {
    const gui::WindowFonts fonts = gui::choose_window_fonts(c.installed);
    EXPECT_EQ(fonts.ui.requested, "Segoe UI") << c.what;
    EXPECT_EQ(fonts.text.requested, "Consolas") << c.what;
    EXPECT_EQ(fonts.ui.installed, c.ui) << c.what;
    EXPECT_EQ(fonts.text.installed, c.text) << c.what;
    EXPECT_EQ(fonts.ui.family(), c.ui.value_or("Segoe UI")) << c.what;
    EXPECT_EQ(fonts.text.family(), c.text.value_or("Consolas")) << c.what;
  }
}

}  // namespace

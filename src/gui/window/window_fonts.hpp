#pragma once
// The font families the window's layout names, as this machine can show them. The layout was
// drawn for Windows' fonts; where those are missing, the toolkit falls back to its own, which
// here is DejaVu, wider than the layout leaves room for. Liberation Sans and Liberation Mono
// (Arial's and Courier New's metrics) keep close to the widths the layout was drawn with, so
// they stand in where they are installed and the Windows family is not.

#include <optional>
#include <string>
#include <vector>

namespace gui {

// The Windows families the layout asks for: the UI's (also the base of Tk's named fonts) and
// the text areas'.
inline constexpr const char* UI_FAMILY = "Segoe UI";
inline constexpr const char* TEXT_FAMILY = "Consolas";

// One family of the layout and what this machine has for it.
struct FamilyChoice {
  std::string requested;
  // `requested` itself or its stand-in, whichever is installed first in that order; none when
  // neither is, and the toolkit's own fall-back for `requested` shows.
  std::optional<std::string> installed;
  // The family to ask for.
  const std::string& family() const { return installed ? *installed : requested; }
};

struct WindowFonts {
  FamilyChoice ui{UI_FAMILY, {}};
  FamilyChoice text{TEXT_FAMILY, {}};
};

// The choice for `requested` among the `installed` family names (as Tk lists them; matched
// without regard to ASCII case, as fontconfig matches them).
FamilyChoice choose_family(const std::string& requested, const std::vector<std::string>& installed);

WindowFonts choose_window_fonts(const std::vector<std::string>& installed);

}  // namespace gui

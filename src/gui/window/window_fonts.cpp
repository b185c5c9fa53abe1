#include "gui/window/window_fonts.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/text.hpp"

namespace gui {

namespace {

// A requested Windows family and the one that stands in for it.
constexpr std::pair<std::string_view, std::string_view> STAND_INS[] = {
    {"Segoe UI", "Liberation Sans"},
    {"Consolas", "Liberation Mono"},
};

// Compares ignoring ASCII case only, so an installed "segoe ui" matches "Segoe UI".
bool is_installed(std::string_view family, const std::vector<std::string>& installed) {
  return std::any_of(installed.begin(), installed.end(),
                     [&](const std::string& name) { return text::ascii_iequals(name, family); });
}

}  // namespace

FamilyChoice choose_family(const std::string& requested, const std::vector<std::string>& installed) {
  FamilyChoice choice{requested, {}};
  if (is_installed(requested, installed)) {
    choice.installed = requested;
    return choice;
  }
  for (const auto& [windows, stand_in] : STAND_INS) {
    if (text::ascii_iequals(windows, requested) && is_installed(stand_in, installed)) {
      choice.installed = std::string(stand_in);
    }
  }
  return choice;
}

WindowFonts choose_window_fonts(const std::vector<std::string>& installed) {
  return {choose_family(UI_FAMILY, installed), choose_family(TEXT_FAMILY, installed)};
}

}  // namespace gui

#pragma once
// The tray icon's images: the base image (the product's icon file, else a branding image,
// else a drawn compass placeholder) and the running badge drawn on a copy of it.

#include <filesystem>
#include <vector>

#include "gui/tray_icon/rgba_image.hpp"

namespace gui::tray {

namespace detail {
inline constexpr int TRAY_ICON_SIZE = 32;
}  // namespace detail

// Throws MissingComponentError when the image facility (its coders) cannot be used.
void check_image_facility();

// The icon-file candidates, first occurrence kept: install folder / "kestrix.ico", then
// "installer/kestrix.ico" in the folder above `exe_dir` (the running program's folder).
std::vector<std::filesystem::path> _icon_search_paths(const std::filesystem::path& cfg_install_dir);
std::vector<std::filesystem::path> _icon_search_paths(const std::filesystem::path& cfg_install_dir,
                                                      const std::filesystem::path& exe_dir);

// Always answers an image of TRAY_ICON_SIZE squared; failures are logged and passed over.
RgbaImage _load_tray_icon(const std::filesystem::path& cfg_install_dir);
RgbaImage _load_tray_icon(const std::filesystem::path& cfg_install_dir, const std::filesystem::path& exe_dir);

RgbaImage _compass_placeholder_image();
// A new image: a copy of `base`, with the green running dot when `running`.
RgbaImage _badge_tray_icon(const RgbaImage& base, bool running);

}  // namespace gui::tray

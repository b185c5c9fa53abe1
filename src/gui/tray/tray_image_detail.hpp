#pragma once
// Internals of the tray images shared by the image loader and the SVG rasterisers.

#include <cstddef>
#include <filesystem>
#include <string>

#include "gui/tray/tray_image_bytes.hpp"

namespace gui::tray::detail {

// Initialises the image library once (any thread) with our resource limits; throws
// MissingComponentError when it cannot be initialised.
void ensure_magick();

// Image files are read by us, never opened by the image library through their path, so nothing
// in a path can select a coder, a frame or a command. The SVG rasterisers take the file whole.
std::string read_image_file(const std::filesystem::path& path);

// PNG data of the SVG file rasterised to width x height. librsvg, loaded at run time, serves
// when it is installed, else the image library's own SVG coder. Throws std::runtime_error with
// the reason when neither serves or the file cannot be rasterised.
std::string rasterise_svg_png(const std::filesystem::path& svg, int width, int height);

// The two rasterisers on their own; each throws std::runtime_error when it is absent or fails.
std::string rasterise_svg_png_magick(const std::filesystem::path& svg, int width, int height);
std::string rasterise_svg_png_rsvg(const std::filesystem::path& svg, int width, int height);

}  // namespace gui::tray::detail

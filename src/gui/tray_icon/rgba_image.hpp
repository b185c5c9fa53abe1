#pragma once
// A small raster image: 8-bit RGBA pixels, row by row from the top left, no padding.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gui {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

  RgbaImage() = default;
  RgbaImage(int w, int h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 0) {}

  std::uint8_t* pixel(int x, int y) { return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
  const std::uint8_t* pixel(int x, int y) const { return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
  bool operator==(const RgbaImage&) const = default;
};

}  // namespace gui

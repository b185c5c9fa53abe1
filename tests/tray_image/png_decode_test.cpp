// PNG data decoded row by row: every kind of PNG comes out as the same RGBA pixels, and big
// pictures are averaged down by blocks, weighted by alpha.

#include <gtest/gtest.h>

#include <string>

#include "gui/tray/tray_image_png.hpp"
#include "image_support.hpp"

namespace {

using namespace traytest;
using gui::RgbaImage;
using gui::tray::detail::decode_png_reduced;

// Seven by five (so every interlace pass is uneven), each pixel its own colour and alpha.
RgbaImage varied_picture() {
  RgbaImage picture(7, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      std::uint8_t* p = picture.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(30 * x + 7);
      p[1] = static_cast<std::uint8_t>(50 * y + 3);
      p[2] = static_cast<std::uint8_t>(11 * (x + y));
      p[3] = static_cast<std::uint8_t>((x * 40 + y * 90) % 256);
    }
  return picture;
}

TEST(DecodePng, EveryKindGivesTheSamePixels) {
  struct Case {
    const char* name;
    int colour_type, bit_depth;
    bool interlaced;
  };
  const Case cases[] = {
      {"RGBA", PNG_COLOR_TYPE_RGBA, 8, false},
      {"RGBA, interlaced", PNG_COLOR_TYPE_RGBA, 8, true},
      {"RGBA, 16 bits", PNG_COLOR_TYPE_RGBA, 16, false},
      {"RGB", PNG_COLOR_TYPE_RGB, 8, false},
      {"RGB, 16 bits, interlaced", PNG_COLOR_TYPE_RGB, 16, true},
      {"gray", PNG_COLOR_TYPE_GRAY, 8, false},
      {"gray and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, true},
      {"palette with transparency", PNG_COLOR_TYPE_PALETTE, 8, false},
      {"palette with transparency, interlaced", PNG_COLOR_TYPE_PALETTE, 8, true},
  };
  const RgbaImage picture = varied_picture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaImage decoded = decode_png_reduced(write_png(picture, c.colour_type, c.bit_depth, c.interlaced));
    ASSERT_EQ(decoded.width, picture.width);
    ASSERT_EQ(decoded.height, picture.height);
    const bool colour = c.colour_type & PNG_COLOR_MASK_COLOR;
    const bool alpha = (c.colour_type & PNG_COLOR_MASK_ALPHA) || c.colour_type == PNG_COLOR_TYPE_PALETTE;
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x) {
        const std::uint8_t* p = picture.pixel(x, y);
        const Rgba expected{p[0], colour ? p[1] : p[0], colour ? p[2] : p[0], alpha ? p[3] : 255};
        ASSERT_EQ(pixel(decoded, x, y), expected) << x << "," << y;
      }
  }
}

TEST(DecodePng, ABigPictureIsAveragedByBlocksWeightedByAlpha) {
  // 1030 wide: blocks of 3 columns, the last of one. One pixel in three is opaque red, the
  // others clear black: each block is red at a third of full alpha, not a dark red; the last
  // block holds only an opaque red one.
  RgbaImage picture(1030, 3);
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; x += 3) {
      std::uint8_t* p = picture.pixel(x, y);
      for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(RED[c]);
    }
  const RgbaImage decoded = decode_png_reduced(write_png(picture, PNG_COLOR_TYPE_RGBA, 8, false));
  ASSERT_EQ(decoded.width, 344);
  ASSERT_EQ(decoded.height, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 343; ++x) ASSERT_EQ(pixel(decoded, x, y), (Rgba{220, 30, 40, 85})) << x << "," << y;
    EXPECT_EQ(pixel(decoded, 343, y), RED);
  }
}

}  // namespace

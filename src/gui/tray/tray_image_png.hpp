#pragma once
// PNG data decoded row by row into a small RGBA picture: a huge logo never needs its full
// pixels in memory, and what a PNG may claim is checked before any pixel is decoded.

#include <string_view>

#include "gui/tray/tray_image_bytes.hpp"
#include "gui/tray/tray_image_ico.hpp"
#include "gui/tray_icon/rgba_image.hpp"

namespace gui::tray::detail {

// Pictures larger than this a side are averaged down by whole blocks of pixels on the way in
// (alpha-weighted), which keeps the picture's look for the final resampling to the tray size.
inline constexpr int REDUCED_PNG_SIDE = 512;

// The PNG's pixels, at most REDUCED_PNG_SIDE a side; unchanged when it is no larger. Throws
// std::runtime_error with the decoder's reason when the data cannot be decoded, and refuses
// images beyond MAX_IMAGE_SIDE or MAX_IMAGE_PIXELS before decoding them. The data are read as
// the rows need them.
RgbaImage decode_png_reduced(const ImageBytes& bytes);
RgbaImage decode_png_reduced(std::string_view bytes);

}  // namespace gui::tray::detail

#pragma once
// The directory of an icon file, read by us so that each frame can be handed to a decoder on its
// own, and only the frame that is used is ever decoded. Nothing here decodes pixels.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gui/tray/tray_image_bytes.hpp"

namespace gui::tray::detail {

// What any one image may claim before it is refused undecoded: the largest side, and the
// pixel count of the largest image (16384 x 16384, a generous logo).
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 65536;
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 16384ull * 16384ull;

// False, with the reason in `why`, when an image of this size is not to be decoded.
bool image_size_allowed(std::uint32_t width, std::uint32_t height, std::string& why);

struct IcoFrame {
  enum class Kind { PNG, BITMAP };
  Kind kind;
  std::size_t offset;  // of the frame's data in the file
  std::size_t size;    // of the frame's data
  std::uint32_t width;
  std::uint32_t height;                 // of the picture (a bitmap's header counts its mask too: halved here)
  std::array<unsigned char, 16> entry;  // its directory entry
};

struct IcoDirectory {
  std::vector<IcoFrame> frames;  // the readable frames before the first one that is not
  std::string stop_reason;       // why the walk stopped early; empty when every frame is readable
};

// PNG data start with this signature.
bool is_png(std::string_view bytes);

// The width and height from a PNG's header; false (with `why`) when the header is not whole.
bool png_dimensions(std::string_view bytes, std::uint32_t& width, std::uint32_t& height, std::string& why);

// Throws std::runtime_error with the reason when the bytes are not an icon file or list no
// frames. Frames are taken in directory order up to the first that cannot be read: its data
// outside the file, overlapping the directory or an earlier frame, a header that is neither PNG
// nor bitmap, no pixels, more pixels than the limits above, or data too short for what the
// header gives (a bitmap's palette, rows and mask; a PNG's chunks). Only headers are read.
IcoDirectory read_ico_directory(const ImageBytes& bytes);
IcoDirectory read_ico_directory(std::string_view bytes);

// A one-frame icon file holding `frame`: the way to hand a bitmap frame (which has no file
// header of its own) to the image library's icon decoder.
std::string single_frame_ico(const ImageBytes& bytes, const IcoFrame& frame);
std::string single_frame_ico(std::string_view bytes, const IcoFrame& frame);

}  // namespace gui::tray::detail

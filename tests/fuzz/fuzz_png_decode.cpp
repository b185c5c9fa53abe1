// The row-by-row PNG decoder on fuzzed data: it either refuses the data with a reason, or gives a
// picture whose size follows from the size the PNG's header claims (averaged down by whole blocks
// to at most REDUCED_PNG_SIDE a side), and the same picture when the data come from a file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "gui/tray/tray_image_bytes.hpp"
#include "gui/tray/tray_image_ico.hpp"
#include "gui/tray/tray_image_png.hpp"

namespace {

using gui::tray::detail::decode_png_reduced;
using gui::tray::detail::REDUCED_PNG_SIDE;

std::uint32_t be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The same bytes as a file (in memory, so nothing is left behind), read through the file reader.
gui::RgbaImage decode_from_file(std::string_view data) {
  static const int fd = ::memfd_create("kx-fuzz-png", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()))
    std::abort();
  return decode_png_reduced(gui::tray::detail::FileBytes("/proc/self/fd/" + std::to_string(fd)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  // Decoding a picture as large as the limits allow takes seconds; what decides the picture's
  // path through the decoder shows as well in pictures of a few million pixels.
  if (data.size() >= 24 && std::uint64_t{be32(data, 16)} * be32(data, 20) > (1u << 22)) return 0;

  gui::RgbaImage image;
  try {
    image = decode_png_reduced(data);
  } catch (const std::runtime_error& e) {
    KX_FUZZ_CHECK(*e.what() != '\0', kxfuzz::show(data.substr(0, 64)));
    return 0;
  }
  const std::uint32_t width = be32(data, 16), height = be32(data, 20);
  const std::uint32_t kx = (width + REDUCED_PNG_SIDE - 1) / REDUCED_PNG_SIDE;
  const std::uint32_t ky = (height + REDUCED_PNG_SIDE - 1) / REDUCED_PNG_SIDE;
  KX_FUZZ_CHECK(image.width == static_cast<int>((width + kx - 1) / kx) &&
                    image.height == static_cast<int>((height + ky - 1) / ky),
                std::to_string(width) + "x" + std::to_string(height) + " gave " + std::to_string(image.width) + "x" +
                    std::to_string(image.height));
  KX_FUZZ_CHECK(image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4, "pixel count");
  KX_FUZZ_CHECK(decode_from_file(data) == image, kxfuzz::show(data.substr(0, 64)));
  return 0;
}

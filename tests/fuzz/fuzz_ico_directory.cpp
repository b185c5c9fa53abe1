// The icon file directory reader on fuzzed files: it either refuses the file or gives frames that
// lie inside it, overlap neither the directory nor each other, and are within the size limits;
// and each frame, alone in an icon file of its own, reads back as the same frame.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "gui/tray/tray_image_ico.hpp"

using gui::tray::detail::IcoDirectory;
using gui::tray::detail::IcoFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  IcoDirectory directory;
  try {
    directory = gui::tray::detail::read_ico_directory(file);
  } catch (const std::runtime_error& e) {
    KX_FUZZ_CHECK(*e.what() != '\0', kxfuzz::show(file));
    return 0;
  }
  KX_FUZZ_CHECK(!directory.frames.empty(), kxfuzz::show(file));
  const std::size_t listed = static_cast<unsigned char>(file[4]) | (static_cast<unsigned char>(file[5]) << 8);
  KX_FUZZ_CHECK(directory.frames.size() <= listed, kxfuzz::show(file));
  KX_FUZZ_CHECK(directory.stop_reason.empty() == (directory.frames.size() == listed), kxfuzz::show(file));
  const std::size_t directory_end = 6 + 16 * listed;
  for (std::size_t i = 0; i < directory.frames.size(); ++i) {
    const IcoFrame& f = directory.frames[i];
    const auto where = [&] { return "frame " + std::to_string(i) + " of " + kxfuzz::show(file); };
    KX_FUZZ_CHECK(f.size > 0 && f.offset >= directory_end && f.offset + f.size <= size, where());
    KX_FUZZ_CHECK(f.width > 0 && f.height > 0 && f.width <= gui::tray::detail::MAX_IMAGE_SIDE &&
                      f.height <= gui::tray::detail::MAX_IMAGE_SIDE &&
                      std::uint64_t{f.width} * f.height <= gui::tray::detail::MAX_IMAGE_PIXELS,
                  where());
    const std::string alone = gui::tray::detail::single_frame_ico(file, f);
    const IcoDirectory again = gui::tray::detail::read_ico_directory(alone);
    KX_FUZZ_CHECK(again.frames.size() == 1 && again.stop_reason.empty(), where());
    const IcoFrame& a = again.frames.front();
    KX_FUZZ_CHECK(a.kind == f.kind && a.width == f.width && a.height == f.height && a.size == f.size &&
                      alone.compare(a.offset, a.size, file.substr(f.offset, f.size)) == 0,
                  where());
  }
  std::vector<IcoFrame> by_offset = directory.frames;
  std::sort(by_offset.begin(), by_offset.end(),
            [](const IcoFrame& a, const IcoFrame& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < by_offset.size(); ++i)
    KX_FUZZ_CHECK(by_offset[i - 1].offset + by_offset[i - 1].size <= by_offset[i].offset, kxfuzz::show(file));
  return 0;
}

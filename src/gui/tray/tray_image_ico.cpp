#include "gui/tray/tray_image_ico.hpp"

#include <iterator>
#include <map>
#include <stdexcept>

namespace gui::tray::detail {

namespace {

constexpr std::size_t HEADER_BYTES = 6;
constexpr std::size_t ENTRY_BYTES = 16;
constexpr std::size_t PNG_HEADER_BYTES = 8 + 8 + 13;  // signature, IHDR length and type, IHDR data
constexpr std::size_t BITMAP_INFO_BYTES = 40;

std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint32_t be32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

const unsigned char* at(std::string_view bytes, std::size_t offset) {
  return reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
}

// The frame's kind and picture size from its own header (the directory's size bytes only
// count to 256 and may disagree with it).
bool frame_header(std::string_view data, IcoFrame& frame, std::string& why) {
  if (is_png(data)) {
    frame.kind = IcoFrame::Kind::PNG;
    return png_dimensions(data, frame.width, frame.height, why) && image_size_allowed(frame.width, frame.height, why);
  }
  if (data.size() < BITMAP_INFO_BYTES) {
    why = "its data are too short for a bitmap header";
    return false;
  }
  const std::uint32_t header_size = le32(at(data, 0));
  if (header_size < BITMAP_INFO_BYTES || header_size > data.size()) {
    why = "its data are neither PNG nor a bitmap";
    return false;
  }
  const auto width = static_cast<std::int32_t>(le32(at(data, 4)));
  const auto doubled_height = static_cast<std::int32_t>(le32(at(data, 8)));
  if (width <= 0 || doubled_height <= 0) {
    why = "its bitmap header gives a size of " + std::to_string(width) + "x" + std::to_string(doubled_height);
    return false;
  }
  frame.kind = IcoFrame::Kind::BITMAP;
  frame.width = static_cast<std::uint32_t>(width);
  frame.height = static_cast<std::uint32_t>(doubled_height) / 2;  // the picture, then its mask
  return image_size_allowed(frame.width, frame.height, why);
}

}  // namespace

bool image_size_allowed(std::uint32_t width, std::uint32_t height, std::string& why) {
  if (width == 0 || height == 0) {
    why = "it has no pixels";
    return false;
  }
  if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE ||
      static_cast<std::uint64_t>(width) * height > MAX_IMAGE_PIXELS) {
    why = "it is " + std::to_string(width) + "x" + std::to_string(height) + ", more than the " +
          std::to_string(MAX_IMAGE_PIXELS) + " pixels (" + std::to_string(MAX_IMAGE_SIDE) +
          " a side) an image may have";
    return false;
  }
  return true;
}

bool is_png(std::string_view bytes) {
  static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  return bytes.substr(0, signature.size()) == signature;
}

bool png_dimensions(std::string_view bytes, std::uint32_t& width, std::uint32_t& height, std::string& why) {
  if (bytes.size() < PNG_HEADER_BYTES || be32(at(bytes, 8)) != 13 || bytes.substr(12, 4) != "IHDR") {
    why = "its PNG header is missing or cut short";
    return false;
  }
  width = be32(at(bytes, 16));
  height = be32(at(bytes, 20));
  return true;
}

IcoDirectory read_ico_directory(std::string_view bytes) {
  if (bytes.size() < HEADER_BYTES) throw std::runtime_error("the file is too short for an icon file");
  const unsigned char* header = at(bytes, 0);
  const std::uint32_t type = le16(header + 2);
  if (le16(header) != 0 || (type != 1 && type != 2)) throw std::runtime_error("the file is not an icon file");
  const std::size_t count = le16(header + 4);
  if (count == 0) throw std::runtime_error("the icon file lists no images");

  IcoDirectory out;
  const std::size_t directory_end = HEADER_BYTES + count * ENTRY_BYTES;
  // The data ranges taken so far, by start: end. The directory comes first.
  std::map<std::size_t, std::size_t> taken{{0, directory_end}};
  for (std::size_t i = 0; i < count; ++i) {
    const std::string frame_name = "image " + std::to_string(i + 1) + " of " + std::to_string(count);
    const std::size_t entry_offset = HEADER_BYTES + i * ENTRY_BYTES;
    if (entry_offset + ENTRY_BYTES > bytes.size()) {
      out.stop_reason = "the directory entry of " + frame_name + " is cut off";
      break;
    }
    IcoFrame frame{};
    frame.entry = at(bytes, entry_offset);
    frame.size = le32(frame.entry + 8);
    frame.offset = le32(frame.entry + 12);
    if (frame.size == 0 || frame.offset > bytes.size() || frame.size > bytes.size() - frame.offset) {
      out.stop_reason = "the data of " + frame_name + " lie outside the file";
      break;
    }
    const std::size_t end = frame.offset + frame.size;
    // Overlap with a range before it (starting at or before this frame) or after it.
    auto next = taken.upper_bound(frame.offset);
    const bool overlaps = (next != taken.end() && next->first < end) ||
                          (next != taken.begin() && std::prev(next)->second > frame.offset);
    if (overlaps) {
      out.stop_reason = "the data of " + frame_name + " overlap the directory or another image";
      break;
    }
    std::string why;
    if (!frame_header(bytes.substr(frame.offset, frame.size), frame, why)) {
      out.stop_reason = frame_name + " cannot be read: " + why;
      break;
    }
    taken.emplace(frame.offset, end);
    out.frames.push_back(frame);
  }
  if (out.frames.empty()) throw std::runtime_error(out.stop_reason);
  return out;
}

std::string single_frame_ico(std::string_view bytes, const IcoFrame& frame) {
  std::string out;
  out.reserve(HEADER_BYTES + ENTRY_BYTES + frame.size);
  out.append("\0\0\1\0\1\0", HEADER_BYTES);
  out.append(reinterpret_cast<const char*>(frame.entry), 8);  // size bytes, colours, planes, bits
  const auto put32 = [&out](std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  put32(static_cast<std::uint32_t>(frame.size));
  put32(static_cast<std::uint32_t>(HEADER_BYTES + ENTRY_BYTES));
  out.append(bytes.substr(frame.offset, frame.size));
  return out;
}

}  // namespace gui::tray::detail

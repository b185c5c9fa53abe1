#include "gui/tray/tray_image_ico.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <stdexcept>

namespace gui::tray::detail {

namespace {

constexpr std::size_t HEADER_BYTES = 6;
constexpr std::size_t ENTRY_BYTES = 16;
constexpr std::size_t PNG_SIGNATURE_BYTES = 8;
constexpr std::size_t PNG_HEADER_BYTES = PNG_SIGNATURE_BYTES + 8 + 13;  // signature, IHDR length and type, IHDR data
constexpr std::size_t PNG_CHUNK_FRAME_BYTES = 12;                       // length, type, CRC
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

// The chunks of a PNG frame's data, walked by their lengths without decoding any: each one whole
// up to the end chunk, and at least one of image data. A missing end chunk after whole chunks is
// let pass (the decoder stops once it has every row), and so is whatever follows the end chunk.
bool png_chunks_whole(const ImageBytes& data, std::string& why) {
  std::uint64_t pos = PNG_SIGNATURE_BYTES;
  bool image_data = false;
  bool whole = true;
  while (pos < data.size()) {
    unsigned char head[8];
    if (data.size() - pos < PNG_CHUNK_FRAME_BYTES) {
      whole = false;
      break;
    }
    data.read(pos, head, sizeof head);
    const std::uint64_t length = be32(head);
    if (length > data.size() - pos - PNG_CHUNK_FRAME_BYTES) {
      whole = false;
      break;
    }
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "IEND") break;
    if (type == "IDAT") image_data = true;
    pos += PNG_CHUNK_FRAME_BYTES + length;
  }
  if (whole && image_data) return true;
  why = whole ? "its PNG data hold no image data" : "its PNG data are cut short";
  return false;
}

// The bytes a bitmap frame's header makes its decoder read: the header, the palette of a frame of
// 8 bits or fewer a pixel, the rows (each padded to 4 bytes) and the 1-bit mask, which the decoder
// does not read for 32-bit frames (their alpha takes its place).
std::uint64_t bitmap_bytes_needed(const unsigned char* header, std::uint32_t header_size, std::uint32_t width,
                                  std::uint32_t height) {
  const std::uint32_t bits = le16(header + 14);
  const std::uint32_t colours_used = le32(header + 32);
  std::uint64_t palette = 0;
  if (bits >= 1 && bits <= 8) {
    const std::uint32_t full = 1u << bits;
    palette = 4ull * (colours_used != 0 && colours_used < full ? colours_used : full);
  }
  const std::uint64_t row = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
  const std::uint64_t mask = bits < 32 ? (static_cast<std::uint64_t>(width) + 31) / 32 * 4 * height : 0;
  return header_size + palette + row * height + mask;
}

// The frame's kind and picture size from its own header (the directory's size bytes only
// count to 256 and may disagree with it), and whether its data hold what that header gives.
bool frame_header(const ImageBytes& data, IcoFrame& frame, std::string& why) {
  const std::string head = data.read_string(
      0, static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), std::max(PNG_HEADER_BYTES, BITMAP_INFO_BYTES))));
  if (is_png(head)) {
    frame.kind = IcoFrame::Kind::PNG;
    return png_dimensions(head, frame.width, frame.height, why) && image_size_allowed(frame.width, frame.height, why) &&
           png_chunks_whole(data, why);
  }
  if (head.size() < BITMAP_INFO_BYTES) {
    why = "its data are too short for a bitmap header";
    return false;
  }
  const std::uint32_t header_size = le32(at(head, 0));
  if (header_size < BITMAP_INFO_BYTES || header_size > data.size()) {
    why = "its data are neither PNG nor a bitmap";
    return false;
  }
  const auto width = static_cast<std::int32_t>(le32(at(head, 4)));
  const auto doubled_height = static_cast<std::int32_t>(le32(at(head, 8)));
  // The header's height counts the picture, then its mask.
  if (width <= 0 || doubled_height / 2 <= 0) {
    why = "its bitmap header gives a size of " + std::to_string(width) + "x" + std::to_string(doubled_height / 2);
    return false;
  }
  frame.kind = IcoFrame::Kind::BITMAP;
  frame.width = static_cast<std::uint32_t>(width);
  frame.height = static_cast<std::uint32_t>(doubled_height / 2);
  if (!image_size_allowed(frame.width, frame.height, why)) return false;
  if (bitmap_bytes_needed(at(head, 0), header_size, frame.width, frame.height) > data.size()) {
    why = "its bitmap data are cut short";
    return false;
  }
  return true;
}

}  // namespace

bool image_size_allowed(std::uint32_t width, std::uint32_t height, std::string& why) {
  if (width == 0 || height == 0) {
    why = "it has no pixels";
    return false;
  }
  const std::string side = " a side";
  if (width > MAX_IMAGE_SIDE) {
    why = "it is " + std::to_string(width) + " wide, more than " + std::to_string(MAX_IMAGE_SIDE) + side;
    return false;
  }
  if (height > MAX_IMAGE_SIDE) {
    why = "it is " + std::to_string(height) + " high, more than " + std::to_string(MAX_IMAGE_SIDE) + side;
    return false;
  }
  if (static_cast<std::uint64_t>(width) * height > MAX_IMAGE_PIXELS) {
    why = "it is " + std::to_string(width) + "x" + std::to_string(height) + ", more than the " +
          std::to_string(MAX_IMAGE_PIXELS) + " pixels an image may have";
    return false;
  }
  return true;
}

bool is_png(std::string_view bytes) {
  static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", PNG_SIGNATURE_BYTES);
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

IcoDirectory read_ico_directory(const ImageBytes& bytes) {
  if (bytes.size() < HEADER_BYTES) throw std::runtime_error("the file is too short for an icon file");
  unsigned char header[HEADER_BYTES];
  bytes.read(0, header, sizeof header);
  const std::uint32_t type = le16(header + 2);
  if (le16(header) != 0 || (type != 1 && type != 2)) throw std::runtime_error("the file is not an icon file");
  const std::size_t count = le16(header + 4);
  if (count == 0) throw std::runtime_error("the icon file lists no images");

  IcoDirectory out;
  const std::uint64_t directory_end = HEADER_BYTES + count * ENTRY_BYTES;
  // The data ranges taken so far, by start: end. The directory comes first.
  std::map<std::uint64_t, std::uint64_t> taken{{0, directory_end}};
  for (std::size_t i = 0; i < count; ++i) {
    const std::string frame_name = "image " + std::to_string(i + 1) + " of " + std::to_string(count);
    const std::uint64_t entry_offset = HEADER_BYTES + i * ENTRY_BYTES;
    if (entry_offset + ENTRY_BYTES > bytes.size()) {
      out.stop_reason = "the directory entry of " + frame_name + " is cut off";
      break;
    }
    IcoFrame frame{};
    bytes.read(entry_offset, frame.entry.data(), ENTRY_BYTES);
    frame.size = le32(frame.entry.data() + 8);
    frame.offset = le32(frame.entry.data() + 12);
    if (frame.size == 0 || frame.offset > bytes.size() || frame.size > bytes.size() - frame.offset) {
      out.stop_reason = "the data of " + frame_name + " lie outside the file";
      break;
    }
    const std::uint64_t end = frame.offset + frame.size;
    // Overlap with a range before it (starting at or before this frame) or after it.
    auto next = taken.upper_bound(frame.offset);
    const bool overlaps = (next != taken.end() && next->first < end) ||
                          (next != taken.begin() && std::prev(next)->second > frame.offset);
    if (overlaps) {
      out.stop_reason = "the data of " + frame_name + " overlap the directory or another image";
      break;
    }
    std::string why;
    if (!frame_header(SliceBytes(bytes, frame.offset, frame.size), frame, why)) {
      out.stop_reason = frame_name + " cannot be read: " + why;
      break;
    }
    taken.emplace(frame.offset, end);
    out.frames.push_back(frame);
  }
  if (out.frames.empty()) throw std::runtime_error(out.stop_reason);
  return out;
}

IcoDirectory read_ico_directory(std::string_view bytes) { return read_ico_directory(MemoryBytes(bytes)); }

std::string single_frame_ico(const ImageBytes& bytes, const IcoFrame& frame) {
  std::string out;
  out.reserve(HEADER_BYTES + ENTRY_BYTES + frame.size);
  out.append("\0\0\1\0\1\0", HEADER_BYTES);
  out.append(reinterpret_cast<const char*>(frame.entry.data()), 8);  // size bytes, colours, planes, bits
  const auto put32 = [&out](std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  put32(static_cast<std::uint32_t>(frame.size));
  put32(static_cast<std::uint32_t>(HEADER_BYTES + ENTRY_BYTES));
  out += bytes.read_string(frame.offset, frame.size);
  return out;
}

std::string single_frame_ico(std::string_view bytes, const IcoFrame& frame) {
  return single_frame_ico(MemoryBytes(bytes), frame);
}

}  // namespace gui::tray::detail

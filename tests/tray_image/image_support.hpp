#pragma once
// Fixture images for the tray image tests: icon, PNG and SVG files made on the spot, a captured
// log, and pixel helpers.

#include <dlfcn.h>
#include <png.h>

#include <Magick++.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gui/tray/tray_image.hpp"
#include "gui/tray/tray_image_detail.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace traytest {

namespace fs = std::filesystem;
using Rgba = std::array<int, 4>;

inline const Rgba RED{220, 30, 40, 255};
inline const Rgba GREEN{30, 200, 60, 255};
inline const Rgba BLUE{20, 60, 230, 255};
inline const Rgba ORANGE{250, 150, 10, 255};
inline const Rgba PURPLE{128, 64, 192, 255};

inline Magick::Color magick_colour(const Rgba& c) {
  using MagickCore::Quantum;
  const auto q = [](int v) { return static_cast<Quantum>(v * (QuantumRange / 255.0) + 0.5); };
  return Magick::Color(q(c[0]), q(c[1]), q(c[2]));
}

inline Rgba pixel(const gui::RgbaImage& image, int x, int y) {
  const std::uint8_t* p = image.pixel(x, y);
  return {p[0], p[1], p[2], p[3]};
}

inline bool near(const Rgba& a, const Rgba& b, int tolerance) {
  for (int i = 0; i < 4; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

// Every pixel within `tolerance` of `colour`.
inline bool all_near(const gui::RgbaImage& image, const Rgba& colour, int tolerance) {
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (!near(pixel(image, x, y), colour, tolerance)) return false;
  return true;
}

struct Frame {
  int width;
  int height;
  Rgba colour;
};

inline Magick::Image solid(int width, int height, const Rgba& colour) {
  gui::tray::detail::ensure_magick();
  Magick::Image image(Magick::Geometry(width, height), magick_colour(colour));
  image.matte(true);
  return image;
}

inline std::string encode(std::vector<Magick::Image> images, const char* magick) {
  for (auto& image : images) image.magick(magick);
  Magick::Blob blob;
  Magick::writeImages(images.begin(), images.end(), &blob, true);
  return std::string(static_cast<const char*>(blob.data()), blob.length());
}

inline std::string ico_bytes(const std::vector<Frame>& frames) {
  std::vector<Magick::Image> images;
  for (const Frame& f : frames) images.push_back(solid(f.width, f.height, f.colour));
  return encode(images, "ICO");
}

inline std::string png_bytes(int width, int height, const Rgba& colour) {
  return encode({solid(width, height, colour)}, "PNG");
}

// A square SVG, `covered` of its width filled with the colour from the left, the rest clear.
inline std::string svg_text(const Rgba& colour, int covered_percent = 100) {
  char fill[16];
  std::snprintf(fill, sizeof fill, "#%02x%02x%02x", colour[0], colour[1], colour[2]);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" viewBox=\"0 0 64 64\">"
         "<rect x=\"0\" y=\"0\" width=\"" +
         std::to_string(64 * covered_percent / 100) + "\" height=\"64\" fill=\"" + fill + "\" stroke=\"none\"/></svg>";
}

inline void le16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void le32(std::string& s, unsigned v) {
  le16(s, v & 0xffff);
  le16(s, v >> 16);
}

// An icon file of one bitmap frame whose header claims 65535 x 65535 pixels, with a few bytes of data.
inline std::string huge_claim_ico() {
  std::string s;
  le16(s, 0);
  le16(s, 1);
  le16(s, 1);
  s.append(4, '\0');  // width 0 and height 0 (256), no palette, reserved
  le16(s, 1);
  le16(s, 32);
  le32(s, 40 + 64);
  le32(s, 22);
  le32(s, 40);
  le32(s, 65535);
  le32(s, 2 * 65535);
  le16(s, 1);
  le16(s, 32);
  for (int i = 0; i < 6; ++i) le32(s, 0);
  s.append(64, '\x7f');
  return s;
}

// The same with a PNG frame whose header claims the given size (65535 x 65535 unless told).
inline std::string claim_png_ico(unsigned width = 65535, unsigned height = 65535) {
  std::string s;
  le16(s, 0);
  le16(s, 1);
  le16(s, 1);
  s.append(4, '\0');
  le16(s, 1);
  le16(s, 32);
  le32(s, 33 + 64);
  le32(s, 22);
  s += std::string("\x89PNG\r\n\x1a\n", 8);
  s += std::string("\x00\x00\x00\x0dIHDR", 8);
  for (unsigned v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  s += std::string("\x08\x06\x00\x00\x00", 5);
  le32(s, 0);  // a wrong CRC, then garbage
  s.append(64, '\x7f');
  return s;
}

// One frame of an icon file: its data, and the size and bit count its directory entry gives (a
// size of 0 lets the frame's own header tell).
struct IcoPart {
  IcoPart(std::string data_, int width_ = 0, int height_ = 0, int bits_ = 32)
      : data(std::move(data_)), width(width_), height(height_), bits(bits_) {}
  std::string data;
  int width, height, bits;
};

// An icon file of the given frames' data, in this order, one after the other behind the directory.
inline std::string ico_of(const std::vector<IcoPart>& frames) {
  std::string s;
  le16(s, 0);
  le16(s, 1);
  le16(s, static_cast<unsigned>(frames.size()));
  std::size_t offset = 6 + 16 * frames.size();
  for (const IcoPart& f : frames) {
    s += static_cast<char>(f.width & 0xff);
    s += static_cast<char>(f.height & 0xff);
    s.append(2, '\0');  // colours, reserved
    le16(s, 1);
    le16(s, static_cast<unsigned>(f.bits));
    le32(s, static_cast<unsigned>(f.data.size()));
    le32(s, static_cast<unsigned>(offset));
    offset += f.data.size();
  }
  for (const IcoPart& f : frames) s += f.data;
  return s;
}

// A bitmap frame's data as icon files hold them, in one colour: the 40-byte header (whose height
// counts the mask too), a palette for 8 bits or fewer a pixel, the rows, then the mask.
struct Bitmap {
  int width = 16, height = 16, bits = 32;
  Rgba colour = RED;
  bool mask = true;
  int header_height = -1;  // the header's (doubled) height; -1: twice `height`
};
inline std::string bitmap_data(const Bitmap& b) {
  std::string s;
  le32(s, 40);
  le32(s, static_cast<unsigned>(b.width));
  le32(s, static_cast<unsigned>(b.header_height >= 0 ? b.header_height : 2 * b.height));
  le16(s, 1);
  le16(s, static_cast<unsigned>(b.bits));
  for (int i = 0; i < 6; ++i) le32(s, 0);
  const auto bgr = [&s, &b] {
    s += static_cast<char>(b.colour[2]);
    s += static_cast<char>(b.colour[1]);
    s += static_cast<char>(b.colour[0]);
  };
  if (b.bits <= 8)
    for (int i = 0; i < (1 << b.bits); ++i) {
      bgr();  // every pixel below is entry 0
      s += '\0';
    }
  const std::size_t stride = (static_cast<std::size_t>(b.width) * b.bits + 31) / 32 * 4;
  for (int y = 0; y < b.height; ++y) {
    const std::size_t row_start = s.size();
    if (b.bits == 32 || b.bits == 24)
      for (int x = 0; x < b.width; ++x) {
        bgr();
        if (b.bits == 32) s += static_cast<char>(b.colour[3]);
      }
    s.resize(row_start + stride, '\0');
  }
  if (b.mask) s.append((static_cast<std::size_t>(b.width) + 31) / 32 * 4 * b.height, '\0');
  return s;
}
inline IcoPart bitmap_frame(const Bitmap& b) { return IcoPart(bitmap_data(b), b.width, b.height, b.bits); }

// Directory entry fields of an icon file: the size and offset of frame `index`'s data.
inline void set_le32(std::string& s, std::size_t at, unsigned v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline unsigned get_le32(const std::string& s, std::size_t at) {
  unsigned v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
inline std::size_t entry_size_at(std::size_t index) { return 6 + 16 * index + 8; }
inline std::size_t entry_offset_at(std::size_t index) { return 6 + 16 * index + 12; }

// PNG data with its first IDAT chunk's CRC spoilt, or cut inside that chunk's data.
inline std::size_t idat_at(const std::string& png) {
  const std::size_t type = png.find("IDAT");
  if (type == std::string::npos) throw std::logic_error("no IDAT");
  return type - 4;
}
inline std::string with_bad_idat_crc(std::string png) {
  const std::size_t chunk = idat_at(png);
  const unsigned length = (static_cast<unsigned char>(png[chunk]) << 24) |
                          (static_cast<unsigned char>(png[chunk + 1]) << 16) |
                          (static_cast<unsigned char>(png[chunk + 2]) << 8) |
                          static_cast<unsigned char>(png[chunk + 3]);
  png[chunk + 8 + length] ^= 0x5a;
  return png;
}
inline std::string with_cut_idat(const std::string& png) { return png.substr(0, idat_at(png) + 8 + 4); }

// A libpng writer whose output collects in `out`.
struct PngToString {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  PngToString() {
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
          static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
        },
        nullptr);
  }
  ~PngToString() { png_destroy_write_struct(&png, &info); }
  PngToString(const PngToString&) = delete;
  PngToString& operator=(const PngToString&) = delete;
};

// PNG data written with libpng from an RGBA picture, in the given colour type (gray types take
// the red channel; palette keeps every distinct colour, with alpha in tRNS), bit depth (8 or
// 16) and interlacing.
inline std::string write_png(const gui::RgbaImage& picture, int colour_type, int bit_depth, bool interlaced) {
  PngToString writer;
  png_structp png = writer.png;
  png_infop info = writer.info;
  png_set_IHDR(png, info, picture.width, picture.height, bit_depth, colour_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::map<std::uint32_t, int> index;
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> palette;
    std::vector<png_byte> alpha;
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x) {
        const std::uint8_t* p = picture.pixel(x, y);
        const std::uint32_t key = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        if (index.emplace(key, static_cast<int>(palette.size())).second) {
          palette.push_back({p[0], p[1], p[2]});
          alpha.push_back(p[3]);
        }
      }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
  }
  png_write_info(png, info);
  const int channels = colour_type == PNG_COLOR_TYPE_RGBA         ? 4
                       : colour_type == PNG_COLOR_TYPE_RGB        ? 3
                       : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                  : 1;
  const int passes = png_set_interlace_handling(png);
  std::vector<png_byte> row(static_cast<std::size_t>(picture.width) * channels * 2);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < picture.height; ++y) {
      std::size_t n = 0;
      const auto put = [&](std::uint8_t v) {
        row[n++] = v;
        if (bit_depth == 16) row[n++] = v;
      };
      for (int x = 0; x < picture.width; ++x) {
        const std::uint8_t* p = picture.pixel(x, y);
        if (colour_type == PNG_COLOR_TYPE_PALETTE) {
          row[n++] = static_cast<png_byte>(
              index.at(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24)));
          continue;
        }
        const int colours = (colour_type & PNG_COLOR_MASK_COLOR) ? 3 : 1;
        for (int c = 0; c < colours; ++c) put(p[c]);
        if (colour_type & PNG_COLOR_MASK_ALPHA) put(p[3]);
      }
      png_write_row(png, row.data());
    }
  png_write_end(png, info);
  return std::move(writer.out);
}

// A big two-colour PNG (palette, one bit a pixel, so it is quick to write): the left half
// `left`, the right half `right`. `width` is a multiple of 16.
inline std::string two_colour_png(std::uint32_t width, std::uint32_t height, const Rgba& left, const Rgba& right,
                                  bool interlaced) {
  PngToString writer;
  png_structp png = writer.png;
  png_infop info = writer.info;
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_PALETTE,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {
      {static_cast<png_byte>(left[0]), static_cast<png_byte>(left[1]), static_cast<png_byte>(left[2])},
      {static_cast<png_byte>(right[0]), static_cast<png_byte>(right[1]), static_cast<png_byte>(right[2])}};
  png_set_PLTE(png, info, palette, 2);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  std::vector<png_byte> row(width / 8, 0);
  std::memset(row.data() + width / 16, 0xff, width / 16);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  return std::move(writer.out);
}

// The folders around a program: <root>/bin holds it, <root>/installer holds its icon and
// branding; the install folder is elsewhere.
struct Layout {
  kxtest::TempDir tmp{"kxtrayimg"};
  fs::path root = fs::canonical(tmp.path());
  fs::path exe_dir = root / "bin";
  fs::path install = root / "install";
  fs::path install_icon = install / "kestrix.ico";
  fs::path installer_icon = root / "installer" / "kestrix.ico";
  fs::path png = root / "installer" / "branding" / "kestrix-logo.png";
  fs::path svg = root / "installer" / "branding" / "kestrix-logo.svg";

  Layout() {
    fs::create_directories(exe_dir);
    fs::create_directories(install);
  }
  gui::RgbaImage load() const { return gui::tray::_load_tray_icon(install, exe_dir); }
};

inline const std::string PLACEHOLDER_WARNING =
    "WARNING gui.tray: kestrix.ico not found \u2014 run scripts/generate_installer_icon. Using generated compass "
    "placeholder.";

// Whether this machine has librsvg, asked without the code under test.
inline bool rsvg_present() {
  // Left open: the library does not expect to be unloaded.
  return ::dlopen("librsvg-2.so.2", RTLD_LAZY | RTLD_LOCAL) != nullptr;
}

inline gui::RgbaImage decode_png(const std::string& data) {
  Magick::Image image;
  image.magick("PNG");
  image.read(Magick::Blob(data.data(), data.size()));
  gui::RgbaImage out(static_cast<int>(image.columns()), static_cast<int>(image.rows()));
  image.write(0, 0, image.columns(), image.rows(), "RGBA", Magick::CharPixel, out.rgba.data());
  return out;
}

}  // namespace traytest

#include "gui/tray/tray_image.hpp"

#include <Magick++.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/logging.hpp"
#include "gui/missing_component.hpp"
#include "gui/tray/tray_image_bytes.hpp"
#include "gui/tray/tray_image_detail.hpp"
#include "gui/tray/tray_image_ico.hpp"
#include "gui/tray/tray_image_png.hpp"
#include "gui/tray/tray_image_svg.hpp"
#include "platform/this_process.hpp"

namespace fs = std::filesystem;

namespace gui::tray {

namespace detail {

void ensure_magick() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    try {
      Magick::InitializeMagick(nullptr);
      // What we decode ourselves is checked before decoding; these bound what the library
      // is handed (one frame at a time, pixels already within the same limits), and its pixel
      // cache. A security policy of the machine may lower them further, never raise them.
      Magick::ResourceLimits::width(MAX_IMAGE_SIDE);
      Magick::ResourceLimits::height(MAX_IMAGE_SIDE);
      Magick::ResourceLimits::memory(256ull << 20);
      Magick::ResourceLimits::map(512ull << 20);
      Magick::ResourceLimits::disk(1ull << 30);
      Magick::ResourceLimits::listLength(16);
      // The library works on small pictures only; a pool of worker threads per operation
      // would only cost.
      Magick::ResourceLimits::thread(1);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown failure";
    }
  });
  if (!failure.empty()) throw MissingComponentError("The image library could not be initialised: " + failure);
}

}  // namespace detail

namespace {

using detail::TRAY_ICON_SIZE;

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("gui.tray");
  return logger;
}

Magick::Color rgb(int r, int g, int b) {
  using MagickCore::Quantum;  // QuantumRange names it unqualified
  const auto q = [](int v) { return static_cast<Quantum>(v * (QuantumRange / 255.0) + 0.5); };
  return Magick::Color(q(r), q(g), q(b));  // opaque
}

// The shapes keep hard edges, so a shape never spills over its box (the badge must leave every
// pixel outside its box as it was).
void hard_edges(Magick::Image& image) {
  image.strokeAntiAlias(false);
  image.antiAlias(false);
}

// A bounding box in pixel corners (both ends inclusive) as the circle the library draws:
// pixel centres lie on whole coordinates, so the outer edge is half a pixel beyond the box.
// An outline of `width` lies inside the box.
Magick::DrawableEllipse ellipse_in_box(int x0, int y0, int x1, int y1, double outline_width) {
  const double rx = (x1 - x0) / 2.0 + 0.5 - outline_width / 2.0;
  const double ry = (y1 - y0) / 2.0 + 0.5 - outline_width / 2.0;
  return Magick::DrawableEllipse((x0 + x1) / 2.0, (y0 + y1) / 2.0, rx, ry, 0, 360);
}

Magick::DrawablePolygon triangle(int ax, int ay, int bx, int by, int cx, int cy) {
  return Magick::DrawablePolygon(
      Magick::CoordinateList{Magick::Coordinate(ax, ay), Magick::Coordinate(bx, by), Magick::Coordinate(cx, cy)});
}

RgbaImage export_rgba(Magick::Image& image) {
  RgbaImage out(static_cast<int>(image.columns()), static_cast<int>(image.rows()));
  image.write(0, 0, image.columns(), image.rows(), "RGBA", Magick::CharPixel, out.rgba.data());
  return out;
}

Magick::Image import_rgba(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    throw std::invalid_argument("malformed RGBA image");
  Magick::Image out(image.width, image.height, "RGBA", Magick::CharPixel, image.rgba.data());
  return out;
}

// `top` laid over `base` with its top left corner at (left, top_y), by its alpha; pixels where
// `top` is clear stay exactly as they were, and so does all of `base` outside `top`.
void over(RgbaImage& base, const RgbaImage& top, int left, int top_y) {
  for (int y = 0; y < top.height; ++y)
    for (int x = 0; x < top.width; ++x) {
      const std::uint8_t* src = top.pixel(x, y);
      const unsigned sa = src[3];
      if (sa == 0 || left + x < 0 || left + x >= base.width || top_y + y < 0 || top_y + y >= base.height) continue;
      std::uint8_t* dst = base.pixel(left + x, top_y + y);
      const unsigned da = dst[3] * (255 - sa);  // the base's share, scaled by 255
      const unsigned oa = sa * 255 + da;        // the result's alpha, scaled by 255
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((src[c] * sa * 255 + dst[c] * da + oa / 2) / oa);
      dst[3] = static_cast<std::uint8_t>((oa + 127) / 255);
    }
}

// RGBA, optionally stretched to the tray size with Lanczos.
RgbaImage to_tray_rgba(Magick::Image image, bool resize) {
  image.colorSpace(Magick::sRGBColorspace);
  image.matte(true);
  if (resize) {
    image.filterType(Magick::LanczosFilter);
    Magick::Geometry size(TRAY_ICON_SIZE, TRAY_ICON_SIZE);
    size.aspect(true);  // stretch, never pad
    image.resize(size);
  }
  if (image.columns() != static_cast<std::size_t>(TRAY_ICON_SIZE) ||
      image.rows() != static_cast<std::size_t>(TRAY_ICON_SIZE))
    throw std::runtime_error("image is " + std::to_string(image.columns()) + "x" + std::to_string(image.rows()) +
                             ", not " + std::to_string(TRAY_ICON_SIZE) + "x" + std::to_string(TRAY_ICON_SIZE));
  return export_rgba(image);
}

// The library's reason alone: its text goes on with the file name in quotes (empty for data in
// memory), the text of whatever errno it found and where in the library it was raised.
std::string reason_of(const MagickCore::ExceptionInfo& error) {
  std::string_view reason = error.reason ? error.reason : "";
  for (std::string_view tail : {" `", " @ "}) reason = reason.substr(0, reason.find(tail));
  return reason.empty() ? "the image library cannot read it" : std::string(reason);
}

// Decoded by the image library (a bitmap frame, in a one-frame icon file of its own), through its
// C interface, whose error record holds the reason without the program's name. A warning about a
// usable picture (an odd colour profile, say) does not fail it.
Magick::Image read_with_magick(const std::string& bytes, const char* magick) {
  const std::unique_ptr<MagickCore::ImageInfo, MagickCore::ImageInfo* (*)(MagickCore::ImageInfo*)> info(
      MagickCore::AcquireImageInfo(), MagickCore::DestroyImageInfo);
  const std::unique_ptr<MagickCore::ExceptionInfo, MagickCore::ExceptionInfo* (*)(MagickCore::ExceptionInfo*)> error(
      MagickCore::AcquireExceptionInfo(), MagickCore::DestroyExceptionInfo);
  MagickCore::CopyMagickString(info->magick, magick, MaxTextExtent);
  MagickCore::Image* read = MagickCore::BlobToImage(info.get(), bytes.data(), bytes.size(), error.get());
  if (read && read->next) MagickCore::DestroyImageList(MagickCore::SplitImageList(read));
  if (error->severity >= MagickCore::ErrorException || !read) {
    if (read) MagickCore::DestroyImageList(read);
    throw std::runtime_error(reason_of(*error));
  }
  Magick::Image image(read);  // takes it over
  if (image.columns() == 0 || image.rows() == 0) throw std::runtime_error("the image library gave no picture");
  return image;
}

RgbaImage png_to_tray(const detail::ImageBytes& bytes, bool resize) {
  return to_tray_rgba(import_rgba(detail::decode_png_reduced(bytes)), resize);
}

// The frame nearest to the tray size, the earlier one on a tie; only that frame is decoded.
// Frames after the first that cannot be read are not looked at. PNG data are decoded from the
// file as they are read.
RgbaImage load_icon_file(const fs::path& path) {
  const detail::FileBytes file(path);
  if (detail::is_png(file.read_string(0, static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), 8)))))
    return png_to_tray(file, true);  // a PNG saved under the icon's name

  const detail::IcoDirectory directory = detail::read_ico_directory(file);
  const detail::IcoFrame* best = &directory.frames.front();
  long best_distance = 10000;
  for (const detail::IcoFrame& frame : directory.frames) {
    const long distance = std::labs(static_cast<long>(frame.width) - TRAY_ICON_SIZE) +
                          std::labs(static_cast<long>(frame.height) - TRAY_ICON_SIZE);
    if (distance < best_distance) {
      best_distance = distance;
      best = &frame;
    }
  }
  if (best->kind == detail::IcoFrame::Kind::PNG)
    return png_to_tray(detail::SliceBytes(file, best->offset, best->size), true);
  return to_tray_rgba(read_with_magick(detail::single_frame_ico(file, *best), "ICO"), true);
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) out = fs::absolute(p, ec).lexically_normal();
  return out;
}

fs::path running_program_folder() {
  const std::optional<fs::path> exe = platform::executable_path();
  return exe ? exe->parent_path() : fs::path();
}

// The folder above the program's folder, links resolved.
fs::path folder_above(const fs::path& exe_dir) {
  fs::path dir = resolved(exe_dir);
  if (!dir.has_filename()) dir = dir.parent_path();
  return dir.parent_path();
}

bool existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

void check_image_facility() {
  detail::ensure_magick();
  try {
    if (!Magick::CoderInfo("ICO").isReadable()) throw std::runtime_error("icon files cannot be read");
    const Magick::CoderInfo png("PNG");
    if (!png.isReadable() || !png.isWritable()) throw std::runtime_error("PNG images cannot be read and written");
    // A security policy may still refuse a coder that is installed: a real round trip tells.
    Magick::Image probe(Magick::Geometry(2, 2), rgb(1, 2, 3));
    probe.magick("PNG");
    Magick::Blob blob;
    probe.write(&blob);
    Magick::Image back;
    back.magick("PNG");
    back.read(blob);
    back.magick("ICO");
    Magick::Blob icon;
    back.write(&icon);
    std::vector<Magick::Image> frames;
    Magick::ReadOptions options;
    MagickCore::CopyMagickString(options.imageInfo()->magick, "ICO", MaxTextExtent);
    Magick::readImages(&frames, icon, options);
    if (frames.empty() || frames.front().columns() != 2) throw std::runtime_error("icon round trip failed");
  } catch (const std::exception& e) {
    throw MissingComponentError(std::string("The image library cannot read the tray's images: ") + e.what());
  }
}

std::vector<fs::path> _icon_search_paths(const fs::path& cfg_install_dir) {
  return _icon_search_paths(cfg_install_dir, running_program_folder());
}

std::vector<fs::path> _icon_search_paths(const fs::path& cfg_install_dir, const fs::path& exe_dir) {
  const fs::path candidates[] = {
      cfg_install_dir / "kestrix.ico",
      folder_above(exe_dir) / "installer" / "kestrix.ico",
  };
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (const fs::path& candidate : candidates) {
    if (seen.insert(resolved(candidate)).second) out.push_back(candidate);
  }
  return out;
}

RgbaImage _load_tray_icon(const fs::path& cfg_install_dir) {
  return _load_tray_icon(cfg_install_dir, running_program_folder());
}

RgbaImage _load_tray_icon(const fs::path& cfg_install_dir, const fs::path& exe_dir) {
  detail::ensure_magick();
  for (const fs::path& path : _icon_search_paths(cfg_install_dir, exe_dir)) {
    if (!existing_file(path)) continue;
    try {
      return load_icon_file(path);
    } catch (const std::exception& e) {
      log().warning("Could not load tray icon " + path.string() + ": " + e.what());
    }
  }

  const fs::path branding = folder_above(exe_dir) / "installer" / "branding";
  const fs::path png = branding / "kestrix-logo.png";
  if (existing_file(png)) {
    try {
      return png_to_tray(detail::FileBytes(png), true);
    } catch (const std::exception& e) {
      log().warning(std::string("Could not load branding PNG: ") + e.what());
    }
  }

  const fs::path svg = branding / "kestrix-logo.svg";
  if (existing_file(svg)) {
    try {
      const std::string data = detail::rasterise_svg_png(svg, TRAY_ICON_SIZE, TRAY_ICON_SIZE);
      if (!data.empty()) return png_to_tray(detail::MemoryBytes(data), false);
    } catch (const std::exception& e) {
      log().debug(std::string("SVG tray fallback unavailable: ") + e.what());
    }
  }

  log().warning(
      "kestrix.ico not found \u2014 run scripts/generate_installer_icon. Using generated compass placeholder.");
  return _compass_placeholder_image();
}

RgbaImage _compass_placeholder_image() {
  detail::ensure_magick();
  constexpr int s = TRAY_ICON_SIZE;
  constexpr int cx = s / 2;
  constexpr int cy = s / 2;
  constexpr int r = s / 2 - 2;

  Magick::Image image(Magick::Geometry(s, s), rgb(10, 22, 40));
  image.matte(true);
  hard_edges(image);
  const Magick::Color none("none");
  std::list<Magick::Drawable> shapes;
  // The ring.
  shapes.push_back(Magick::DrawableFillColor(none));
  shapes.push_back(Magick::DrawableStrokeColor(rgb(56, 189, 248)));
  shapes.push_back(Magick::DrawableStrokeWidth(2));
  shapes.push_back(ellipse_in_box(cx - r, cy - r, cx + r, cy + r, 2));
  // The needle, north half then south half, then the hub over both.
  shapes.push_back(Magick::DrawableStrokeColor(none));
  shapes.push_back(Magick::DrawableStrokeWidth(0));
  shapes.push_back(Magick::DrawableFillColor(rgb(226, 232, 240)));
  shapes.push_back(triangle(cx, cy - r + 3, cx - 4, cy + 2, cx + 4, cy + 2));
  shapes.push_back(Magick::DrawableFillColor(rgb(100, 116, 139)));
  shapes.push_back(triangle(cx, cy + r - 3, cx - 4, cy - 2, cx + 4, cy - 2));
  shapes.push_back(Magick::DrawableFillColor(rgb(56, 189, 248)));
  shapes.push_back(ellipse_in_box(cx - 3, cy - 3, cx + 3, cy + 3, 0));
  image.draw(shapes);
  return export_rgba(image);
}

RgbaImage _badge_tray_icon(const RgbaImage& base, bool running) {
  RgbaImage copy = base;
  if (!running) return copy;

  detail::ensure_magick();
  constexpr int s = TRAY_ICON_SIZE;
  constexpr int radius = s / 7 > 4 ? s / 7 : 4;
  constexpr int margin = 2;
  constexpr int x = s - radius - margin;
  constexpr int y = radius + margin;

  if (copy.width <= 0 || copy.height <= 0 || copy.rgba.size() != static_cast<std::size_t>(copy.width) * copy.height * 4)
    throw std::invalid_argument("malformed RGBA image");
  // The dot is drawn on a clear layer of its box alone and laid over the copy here: the
  // library would rewrite the colour of clear pixels it passes over, and none outside the box
  // may change.
  constexpr int box = 2 * radius + 1;
  Magick::Image layer(Magick::Geometry(box, box), Magick::Color("none"));
  layer.matte(true);
  hard_edges(layer);
  std::list<Magick::Drawable> shapes;
  shapes.push_back(Magick::DrawableFillColor(rgb(34, 197, 94)));
  shapes.push_back(Magick::DrawableStrokeColor(rgb(255, 255, 255)));
  shapes.push_back(Magick::DrawableStrokeWidth(1));
  shapes.push_back(ellipse_in_box(0, 0, box - 1, box - 1, 1));
  layer.draw(shapes);
  over(copy, export_rgba(layer), x - radius, y - radius);
  return copy;
}

}  // namespace gui::tray

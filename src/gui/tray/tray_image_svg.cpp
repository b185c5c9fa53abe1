// The optional SVG rasterisers of the tray images. Neither is needed to build or run the
// manager: the image library's SVG coder is a separately installed module, and librsvg is
// opened at run time, so its few C functions are declared here by hand.

#include <dlfcn.h>

#include <Magick++.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "gui/tray/tray_image_detail.hpp"

namespace fs = std::filesystem;

namespace gui::tray::detail {

namespace {

// The C types as librsvg 2.5x and cairo 1.x lay them out.
struct GErrorC {
  std::uint32_t domain;
  int code;
  char* message;
};
struct RsvgRectangleC {
  double x, y, width, height;
};
constexpr int CAIRO_FORMAT_ARGB32 = 0;
constexpr int CAIRO_STATUS_SUCCESS = 0;
constexpr int CAIRO_STATUS_WRITE_ERROR = 11;

extern "C" {
using cairo_write_func = int (*)(void* closure, const unsigned char* data, unsigned int length);
static int append_png_bytes(void* closure, const unsigned char* data, unsigned int length) {
  try {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  } catch (...) {
    return CAIRO_STATUS_WRITE_ERROR;
  }
}
}

struct Rsvg {
  void* (*handle_new_from_file)(const char*, GErrorC**) = nullptr;
  int (*handle_render_document)(void*, void*, const RsvgRectangleC*, GErrorC**) = nullptr;
  void (*object_unref)(void*) = nullptr;
  void (*error_free)(GErrorC*) = nullptr;
  void* (*image_surface_create)(int, int, int) = nullptr;
  void (*surface_destroy)(void*) = nullptr;
  void (*surface_flush)(void*) = nullptr;
  int (*surface_status)(void*) = nullptr;
  int (*surface_write_to_png_stream)(void*, cairo_write_func, void*) = nullptr;
  void* (*create)(void*) = nullptr;
  void (*destroy)(void*) = nullptr;
  int (*status)(void*) = nullptr;
  const char* (*status_to_string)(int) = nullptr;
};

template <typename Fn>
bool bind(void* lib, const char* name, Fn& fn, std::string& failure) {
  ::dlerror();
  void* sym = ::dlsym(lib, name);  // also finds cairo, GObject and GLib, which librsvg links
  if (!sym) {
    const char* why = ::dlerror();
    failure = why ? why : std::string("missing symbol ") + name;
    return false;
  }
  fn = reinterpret_cast<Fn>(sym);
  return true;
}

// Opened once and never closed: GLib's type system does not survive its library going away.
// Null, with the reason in `why`, when librsvg is not there.
const Rsvg* try_rsvg(std::string* why) {
  static Rsvg api;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("librsvg-2.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* reason = ::dlerror();
      failure = reason ? reason : "librsvg-2.so.2 cannot be opened";
      return;
    }
    Rsvg a;
    if (bind(lib, "rsvg_handle_new_from_file", a.handle_new_from_file, failure) &&
        bind(lib, "rsvg_handle_render_document", a.handle_render_document, failure) &&
        bind(lib, "g_object_unref", a.object_unref, failure) && bind(lib, "g_error_free", a.error_free, failure) &&
        bind(lib, "cairo_image_surface_create", a.image_surface_create, failure) &&
        bind(lib, "cairo_surface_destroy", a.surface_destroy, failure) &&
        bind(lib, "cairo_surface_flush", a.surface_flush, failure) &&
        bind(lib, "cairo_surface_status", a.surface_status, failure) &&
        bind(lib, "cairo_surface_write_to_png_stream", a.surface_write_to_png_stream, failure) &&
        bind(lib, "cairo_create", a.create, failure) && bind(lib, "cairo_destroy", a.destroy, failure) &&
        bind(lib, "cairo_status", a.status, failure) &&
        bind(lib, "cairo_status_to_string", a.status_to_string, failure)) {
      api = a;
    }
  });
  if (api.handle_new_from_file) return &api;
  if (why) *why = failure;
  return nullptr;
}

std::string take_error(const Rsvg& api, GErrorC* error, const char* fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  api.error_free(error);
  return text;
}

bool magick_has_svg() {
  try {
    return Magick::CoderInfo("SVG").isReadable();
  } catch (const std::exception&) {
    return false;
  }
}

void check_size(int width, int height) {
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096)
    throw std::invalid_argument("bad raster size " + std::to_string(width) + "x" + std::to_string(height));
}

}  // namespace

std::string rasterise_svg_png_magick(const fs::path& svg, int width, int height) {
  check_size(width, height);
  ensure_magick();
  if (!magick_has_svg()) throw std::runtime_error("the image library has no SVG coder");
  const std::string bytes = read_image_file(svg);
  try {
    Magick::Image image;
    image.quiet(true);
    image.backgroundColor(Magick::Color("none"));
    image.magick("SVG");
    image.read(Magick::Blob(bytes.data(), bytes.size()));
    image.matte(true);
    image.filterType(Magick::LanczosFilter);
    Magick::Geometry size(static_cast<std::size_t>(width), static_cast<std::size_t>(height));
    size.aspect(true);
    image.resize(size);
    image.magick("PNG");
    Magick::Blob out;
    image.write(&out);
    return std::string(static_cast<const char*>(out.data()), out.length());
  } catch (const Magick::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

std::string rasterise_svg_png_rsvg(const fs::path& svg, int width, int height) {
  check_size(width, height);
  std::string why;
  const Rsvg* loaded = try_rsvg(&why);
  if (!loaded) throw std::runtime_error(why);
  const Rsvg& api = *loaded;
  std::error_code ec;
  const auto bytes = fs::file_size(svg, ec);
  if (ec) throw std::runtime_error(ec.message());
  if (bytes > MAX_IMAGE_FILE_BYTES) throw std::runtime_error("file too large (" + std::to_string(bytes) + " bytes)");
  // An absolute path is always taken as a file, never as a URI.
  const std::string path = fs::absolute(svg).string();

  GErrorC* error = nullptr;
  std::unique_ptr<void, void (*)(void*)> handle(api.handle_new_from_file(path.c_str(), &error), api.object_unref);
  if (!handle) throw std::runtime_error(take_error(api, error, "the SVG cannot be read"));

  std::unique_ptr<void, void (*)(void*)> surface(api.image_surface_create(CAIRO_FORMAT_ARGB32, width, height),
                                                 api.surface_destroy);
  if (api.surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(api.status_to_string(api.surface_status(surface.get())));
  {
    std::unique_ptr<void, void (*)(void*)> cr(api.create(surface.get()), api.destroy);
    if (api.status(cr.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error(api.status_to_string(api.status(cr.get())));
    const RsvgRectangleC viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
    if (!api.handle_render_document(handle.get(), cr.get(), &viewport, &error))
      throw std::runtime_error(take_error(api, error, "the SVG cannot be rendered"));
  }
  api.surface_flush(surface.get());
  std::string png;
  const int status = api.surface_write_to_png_stream(surface.get(), append_png_bytes, &png);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(api.status_to_string(status));
  return png;
}

std::string rasterise_svg_png(const fs::path& svg, int width, int height) {
  // librsvg first: the image library's own renderer (its SVG coder without librsvg, as
  // Debian builds it) draws a black outline where SVG's default is none.
  std::string why;
  if (try_rsvg(&why)) return rasterise_svg_png_rsvg(svg, width, height);
  ensure_magick();
  if (magick_has_svg()) return rasterise_svg_png_magick(svg, width, height);
  throw std::runtime_error("no SVG rasteriser: " + why + "; the image library has no SVG coder");
}

}  // namespace gui::tray::detail

// The SVG rasteriser child: the program started afresh with the rasteriser's marker on its command
// line. It takes its bounds, opens librsvg, renders the SVG read from its standard input, writes
// PNG data to its standard output (or its reason to its standard error) and ends, all before main
// and before the program's own static objects are made; so it uses nothing of the manager that
// needs one of them. librsvg is opened at run time, so its few C functions are declared here by
// hand.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/file_io.hpp"
#include "gui/tray/tray_image_svg.hpp"
#include "platform/confinement.hpp"

namespace gui::tray::detail {

const char SVG_CHILD_NAME[] = "kestrix-svg-rasteriser";
const char SVG_CHILD_FLAG[] = "--rasterise-svg-from-stdin";

namespace {

constexpr int FAILED = 1;

// The C types as librsvg 2.5x, GLib and cairo 1.x lay them out.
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

struct Rsvg {
  void* (*unix_input_stream_new)(int, int);
  void* (*handle_new_from_stream_sync)(void*, void*, int, void*, GErrorC**);
  int (*handle_render_document)(void*, void*, const RsvgRectangleC*, GErrorC**);
  void* (*image_surface_create)(int, int, int);
  int (*surface_status)(void*);
  void (*surface_flush)(void*);
  unsigned char* (*image_surface_get_data)(void*);
  int (*image_surface_get_stride)(void*);
  int (*surface_write_to_png_stream)(void*, int (*)(void*, const unsigned char*, unsigned int), void*);
  void* (*create)(void*);
  int (*status)(void*);
  void (*destroy)(void*);
  const char* (*status_to_string)(int);
};

void put(int fd, const char* text) { file_io::write_all(fd, text); }

[[noreturn]] void fail(const char* reason, const char* detail = nullptr) {
  put(2, reason);
  if (detail) {
    put(2, ": ");
    put(2, detail);
  }
  put(2, "\n");
  ::_exit(FAILED);
}

extern "C" int write_png_bytes(void*, const unsigned char* data, unsigned int length) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), length);
  return file_io::write_all(1, bytes).error != 0 ? CAIRO_STATUS_WRITE_ERROR : CAIRO_STATUS_SUCCESS;
}

// Takes `bounds`, or ends with the reason it could not.
void confine(const platform::Confinement& bounds) {
  using Bound = platform::ConfinementFailure::Bound;
  const auto failed = platform::confine_this_process(bounds);
  if (!failed) return;
  const char* reason = failed->bound == Bound::limits     ? "the SVG rasteriser cannot limit itself"
                       : failed->bound == Bound::own_size ? "the SVG rasteriser cannot read its own size"
                                                          : "the SVG rasteriser cannot forbid starting programs";
  fail(reason, failed->error != 0 ? std::strerror(failed->error) : nullptr);
}

template <typename Fn>
void bind(void* lib, const char* name, Fn& fn) {
  ::dlerror();
  void* sym = ::dlsym(lib, name);  // also finds GIO, cairo and GLib, which librsvg links
  if (!sym) {
    const char* why = ::dlerror();
    fail("no SVG rasteriser", why ? why : name);
  }
  fn = reinterpret_cast<Fn>(sym);
}

Rsvg open_rsvg(const char* library) {
  void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    fail("no SVG rasteriser", why ? why : library);
  }
  Rsvg a{};
  bind(lib, "g_unix_input_stream_new", a.unix_input_stream_new);
  bind(lib, "rsvg_handle_new_from_stream_sync", a.handle_new_from_stream_sync);
  bind(lib, "rsvg_handle_render_document", a.handle_render_document);
  bind(lib, "cairo_image_surface_create", a.image_surface_create);
  bind(lib, "cairo_surface_status", a.surface_status);
  bind(lib, "cairo_surface_flush", a.surface_flush);
  bind(lib, "cairo_image_surface_get_data", a.image_surface_get_data);
  bind(lib, "cairo_image_surface_get_stride", a.image_surface_get_stride);
  bind(lib, "cairo_surface_write_to_png_stream", a.surface_write_to_png_stream);
  bind(lib, "cairo_create", a.create);
  bind(lib, "cairo_status", a.status);
  bind(lib, "cairo_destroy", a.destroy);
  bind(lib, "cairo_status_to_string", a.status_to_string);
  return a;
}

int parse_side(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || v <= 0 || v > 4096) fail("the SVG rasteriser was given a bad size", text);
  return static_cast<int>(v);
}

// Nothing the child holds is freed: it ends right after.
[[noreturn]] void rasterise(const char* library, int width, int height) {
  // Ends with the manager, leaves no core file and starts no program, before librsvg is loaded;
  // its memory is bounded beyond what it holds once librsvg is.
  platform::Confinement at_start;
  at_start.end_with_parent = true;
  at_start.no_core_file = true;
  at_start.cpu = std::chrono::seconds(SVG_CPU_SECONDS);
  at_start.no_programs = true;
  confine(at_start);
  const Rsvg api = open_rsvg(library);
  platform::Confinement loaded;
  loaded.memory_beyond_now = SVG_MEMORY_BYTES;
  confine(loaded);

  // No base file: a reference to anything outside the document cannot be resolved.
  GErrorC* error = nullptr;
  void* stream = api.unix_input_stream_new(0, 0);
  void* handle = api.handle_new_from_stream_sync(stream, nullptr, 0, nullptr, &error);
  if (!handle) fail(error && error->message ? error->message : "the SVG cannot be read");

  void* surface = api.image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (api.surface_status(surface) != CAIRO_STATUS_SUCCESS) fail(api.status_to_string(api.surface_status(surface)));
  void* cr = api.create(surface);
  if (api.status(cr) != CAIRO_STATUS_SUCCESS) fail(api.status_to_string(api.status(cr)));
  const RsvgRectangleC viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
  if (!api.handle_render_document(handle, cr, &viewport, &error))
    fail(error && error->message ? error->message : "the SVG cannot be rendered");
  api.destroy(cr);
  api.surface_flush(surface);

  // A picture without a visible pixel is of no use as an icon.
  const unsigned char* data = api.image_surface_get_data(surface);
  const int stride = api.image_surface_get_stride(surface);
  bool drawn = false;
  for (int y = 0; y < height && !drawn; ++y)
    for (int x = 0; x < width && !drawn; ++x) {
      std::uint32_t pixel;
      std::memcpy(&pixel, data + static_cast<std::ptrdiff_t>(y) * stride + x * 4, 4);
      drawn = (pixel >> 24) != 0;
    }
  if (!drawn) fail("the SVG draws nothing");

  const int status = api.surface_write_to_png_stream(surface, write_png_bytes, nullptr);
  if (status != CAIRO_STATUS_SUCCESS) fail(api.status_to_string(status));
  ::_exit(0);
}

// glibc hands the program's arguments to the functions it runs at start-up. This one runs before
// those of the program's own static objects; in any program not started as the child it returns.
__attribute__((constructor(101))) void svg_child_entry(int argc, char** argv, char**) {
  if (argc != 5 || !argv || !argv[0] || std::strcmp(argv[0], SVG_CHILD_NAME) != 0 ||
      std::strcmp(argv[1], SVG_CHILD_FLAG) != 0)
    return;
  rasterise(argv[2], parse_side(argv[3]), parse_side(argv[4]));
}

}  // namespace

}  // namespace gui::tray::detail

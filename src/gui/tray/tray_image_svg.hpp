#pragma once
// The branding SVG rasterised to PNG data by librsvg, opened at run time, in a child process of
// its own. librsvg has no bounds that a look at the file could predict (a pattern scaled up, a
// long dashed line, markers on many vertices, an embedded picture all cost more than the file's
// size tells), so the bounds are those of a process: so much memory and processor time, a
// deadline, and no program started. The child is the running program started afresh under a
// name that makes it rasterise and end before main; it reads the SVG as its standard input, so
// librsvg has no base to resolve a reference against and opens nothing the SVG names.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/build_slowdown.hpp"

namespace gui::tray::detail {

// The child is killed when the whole rasterisation (its start included) takes longer than this.
// A sanitizer build's child, instrumented itself, has its slowdown's more (build_slowdown.hpp).
inline constexpr std::chrono::milliseconds SVG_DEADLINE{2500 * platform::BUILD_SLOWDOWN};
inline constexpr int SVG_CPU_SECONDS = 2 * platform::BUILD_SLOWDOWN;
// What the child may allocate beyond what it holds once librsvg is loaded.
inline constexpr std::size_t SVG_MEMORY_BYTES = 48u << 20;
// More PNG data than this from the child is refused (32 x 32 pixels take a few kB).
inline constexpr std::size_t MAX_SVG_PNG_BYTES = 1u << 20;

// PNG data of the SVG file rasterised to width x height by "librsvg-2.so.2". Throws
// std::runtime_error with the reason when the file cannot be read or rasterised, draws nothing,
// exceeds a bound above, or librsvg is not installed ("no SVG rasteriser: ...").
std::string rasterise_svg_png(const std::filesystem::path& svg, int width, int height);
// The same with `library` opened in librsvg's place.
std::string rasterise_svg_png(const std::filesystem::path& svg, int width, int height, const std::string& library);

// A rasteriser child is started with these as its argv[0] and argv[1], then the library, the
// width and the height. They are defined with the child's code, so a program that rasterises
// always holds it.
extern const char SVG_CHILD_NAME[];
extern const char SVG_CHILD_FLAG[];

}  // namespace gui::tray::detail

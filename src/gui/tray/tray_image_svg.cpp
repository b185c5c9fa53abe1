// Starts the SVG rasteriser child (tray_image_svg_child.cpp) on the file, and waits for its PNG
// data until the deadline.

#include "gui/tray/tray_image_svg.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "gui/tray/tray_image_bytes.hpp"
#include "platform/confinement.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "platform/this_process.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace gui::tray::detail {

namespace {

using Clock = std::chrono::steady_clock;
using platform::Fd;

constexpr std::size_t MAX_REASON_BYTES = 4096;
constexpr const char* LIBRSVG = "librsvg-2.so.2";

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("the SVG rasteriser cannot be started: " + errno_text(errno));
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// What the child may see of our environment (and every LC_ variable): where fonts, libraries,
// temporary files and the sanitizers' options are found, nothing that leads to a display, a bus or
// a program.
constexpr std::string_view KEPT_VARIABLES =
    " HOME LANG LANGUAGE TMPDIR FONTCONFIG_FILE FONTCONFIG_PATH XDG_DATA_HOME XDG_DATA_DIRS XDG_CONFIG_HOME "
    "XDG_CONFIG_DIRS XDG_CACHE_HOME LD_LIBRARY_PATH UBSAN_OPTIONS LSAN_OPTIONS ";

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (name.starts_with("LC_") || KEPT_VARIABLES.find(" " + name + " ") != std::string_view::npos)
      out.emplace_back(entry);
  }
  // In a sanitizer build the child's allocator fails at its memory limit as malloc does, and
  // what the sanitizer says about that limit goes to the child's standard error, its reason.
  // (The address sanitizer's stacks and quarantine would take most of that limit themselves.)
  const std::pair<const char*, const char*> sanitizers[] = {
      {"ASAN_OPTIONS",
       "allocator_may_return_null=1:log_path=stderr:detect_stack_use_after_return=0:quarantine_size_mb=8"},
      {"TSAN_OPTIONS", "allocator_may_return_null=1:log_path=stderr"},
  };
  for (const auto& [name, ours] : sanitizers) {
    const char* theirs = std::getenv(name);
    out.push_back(std::string(name) + "=" + (theirs && *theirs ? std::string(theirs) + ":" : "") + ours);
  }
  // librsvg's worker pool and GIO's file systems, kept to what one small picture needs.
  out.emplace_back("RAYON_NUM_THREADS=1");
  out.emplace_back("GIO_USE_VFS=local");
  return out;
}

pid_t start_child(int svg_fd, int out_fd, int err_fd, const std::string& library, int width, int height) {
  const std::vector<std::string> env = child_environment();
  platform::SpawnOptions options;
  options.args = {SVG_CHILD_NAME, SVG_CHILD_FLAG, library, std::to_string(width), std::to_string(height)};
  options.program = platform::running_program();
  options.environment = &env;
  options.descriptors = {{svg_fd, 0}, {out_fd, 1}, {err_fd, 2}};
  const platform::SpawnResult spawned = platform::spawn(options);
  if (spawned.start_errno != 0)
    throw std::runtime_error("the SVG rasteriser cannot be started: " + errno_text(spawned.start_errno));
  return spawned.pid;
}

// The child's last line of text on its standard error, its reason.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  const std::size_t start = text.find_last_of('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

std::string signal_reason(int sig, const std::string& said) {
  if (sig == platform::cpu_limit_signal())
    return "the SVG takes more than " + std::to_string(SVG_CPU_SECONDS) + " s of processor time to rasterise";
  std::string text = "the SVG rasteriser ended on signal " + std::to_string(sig);
  if (const std::string name = platform::signal_name(sig); !name.empty()) text += " (" + name + ")";
  return said.empty() ? text : text + ": " + said;
}

}  // namespace

std::string rasterise_svg_png(const fs::path& svg, int width, int height) {
  return rasterise_svg_png(svg, width, height, LIBRSVG);
}

std::string rasterise_svg_png(const fs::path& svg, int width, int height, const std::string& library) {
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096)
    throw std::invalid_argument("bad raster size " + std::to_string(width) + "x" + std::to_string(height));
  const auto deadline = Clock::now() + SVG_DEADLINE;
  // Opened here and handed over as the child's standard input, checked as every image file is.
  file_io::OpenedFile opened = file_io::open_regular(svg);
  Fd file = std::move(opened.fd);
  if (!file) throw std::runtime_error(opened.error ? errno_text(opened.error) : "it is not a regular file");
  if (opened.size > MAX_IMAGE_FILE_BYTES)
    throw std::runtime_error("file too large (" + std::to_string(opened.size) + " bytes)");
  if (::fcntl(file.get(), F_SETFL, 0) != 0) throw std::runtime_error(errno_text(errno));

  Pipe out, err;
  const pid_t pid = start_child(file.get(), out.write.get(), err.write.get(), library, width, height);
  file.reset();
  out.write.reset();
  err.write.reset();
  const platform::ChildOutput o = platform::wait_for_child(pid, std::move(out.read), std::move(err.read), deadline,
                                                           {MAX_SVG_PNG_BYTES, MAX_REASON_BYTES});

  const std::string said = last_line(o.err);
  if (o.timed_out)
    throw std::runtime_error("the SVG takes longer than " + std::to_string(SVG_DEADLINE.count()) + " ms to rasterise");
  if (o.too_much)
    throw std::runtime_error("the SVG rasteriser gave more than " + std::to_string(MAX_SVG_PNG_BYTES) + " bytes");
  if (o.signal) throw std::runtime_error(signal_reason(*o.signal, said));
  if (o.exit_code != 0)
    throw std::runtime_error(
        said.empty() ? "the SVG rasteriser failed (exit code " + std::to_string(o.exit_code.value_or(-1)) + ")" : said);
  if (o.out.empty()) throw std::runtime_error("the SVG rasteriser gave no picture");
  return o.out;
}

}  // namespace gui::tray::detail

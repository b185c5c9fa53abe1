// The tray icon's base image against big and hostile files: for each file, how long
// _load_tray_icon takes, how far the process's peak resident set rises above its base, and for
// a branding SVG the peak resident set of the rasteriser child. Each file is loaded in a fresh
// process of its own, after a first load with nothing to find (so the image library is started).
//
//   tray_image_bench            every case
//   tray_image_bench WORD...    the cases whose names contain one of the words
//
// Goals: a 32 MiB PNG costs its decoder's rows, not its size; every hostile SVG ends within 3 s
// with the manager's peak within 30 MB of its base, then the placeholder.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "gui/tray/tray_image.hpp"
#include "tray_image/hostile_svgs.hpp"

namespace {

using namespace traytest;
using Clock = std::chrono::steady_clock;

struct Case {
  std::string name;
  std::string file;  // which file of the layout it fills: "png", "icon" or "svg"
  std::function<std::string(const fs::path& elsewhere)> bytes;
};

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// An incompressible RGBA picture stored without compression: just under 32 MiB of PNG data.
std::string big_png() {
  constexpr std::uint32_t side = 2880;
  PngToString writer;
  png_set_IHDR(writer.png, writer.info, side, side, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(writer.png, 0);
  png_set_filter(writer.png, 0, PNG_FILTER_NONE);
  png_write_info(writer.png, writer.info);
  std::mt19937 random(7);
  std::vector<png_byte> row(side * 4);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (auto& b : row) b = static_cast<png_byte>(random());
    png_write_row(writer.png, row.data());
  }
  png_write_end(writer.png, writer.info);
  return std::move(writer.out);
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // Made when first asked for: a case's own process only loads the file.
  const auto png = [] {
    static const std::string bytes = big_png();
    return bytes;
  };
  out.push_back({"branding PNG of 32 MiB", "png", [png](const fs::path&) { return png(); }});
  out.push_back({"icon file holding that PNG", "icon", [png](const fs::path&) { return png(); }});
  out.push_back({"icon file with that PNG as its frame", "icon", [png](const fs::path&) { return ico_of({png()}); }});
  out.push_back({"SVG: a good logo", "svg", [](const fs::path&) { return svg_text(PURPLE, 50); }});
  out.push_back({"SVG: 990,000 empty groups", "svg", [](const fs::path&) { return svg(repeated("<g/>", 990000)); }});
  out.push_back({"SVG: 700,000 squares", "svg", [](const fs::path&) {
                   return svg(repeated("<rect x=\"1\" y=\"1\" width=\"1\" height=\"1\"/>", 700000));
                 }});
  for (const Hostile& h : hostile_svgs()) out.push_back({std::string("SVG: ") + h.name, "svg", h.text});
  return out;
}

// Loads the case's file in this process and prints one line of figures.
int run_case(const Case& c, const fs::path& file) {
  Layout l;
  gui::tray::_load_tray_icon(l.install, l.exe_dir);  // nothing to find: the image library starts
  plant_canaries(l.svg.parent_path());
  const fs::path target = c.file == "png" ? l.png : c.file == "icon" ? l.install_icon : l.svg;
  fs::create_directories(target.parent_path());
  fs::copy_file(file, target);
  std::string record;
  logging::set_level(logging::Level::DEBUG);
  logging::set_sink([&record](const std::string& line) {
    if (record.empty()) record = line;
  });
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long base = status_kb("VmHWM:");
  const auto start = Clock::now();
  const gui::RgbaImage image = gui::tray::_load_tray_icon(l.install, l.exe_dir);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = status_kb("VmHWM:");
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  logging::set_sink({});
  const bool placeholder = image == gui::tray::_compass_placeholder_image();
  std::printf("| %-44s | %6.2f | %+8.1f | %8.1f | %-11s | %s\n", c.name.c_str(), seconds, (peak - base) / 1024.0,
              children.ru_maxrss / 1024.0, placeholder ? "placeholder" : "image", record.substr(0, 110).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> all = cases();
  if (argc == 4 && std::strcmp(argv[1], "--case") == 0) return run_case(all.at(std::stoul(argv[2])), argv[3]);

  kxtest::TempDir files("kximgbench");
  kxtest::TempDir elsewhere("kxelsewhere");
  plant_canaries(elsewhere.path());
  std::printf("| %-44s | %6s | %8s | %8s | %-11s | %s\n", "file", "s", "+MB", "child MB", "result", "first record");
  for (std::size_t i = 0; i < all.size(); ++i) {
    bool wanted = argc == 1;
    for (int a = 1; a < argc; ++a) wanted = wanted || all[i].name.find(argv[a]) != std::string::npos;
    if (!wanted) continue;
    const fs::path file = files / std::to_string(i);
    kxtest::write_file(file, all[i].bytes(elsewhere.path()));
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string index = std::to_string(i);
      ::execl("/proc/self/exe", argv[0], "--case", index.c_str(), file.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::printf("| %-44s | the case's process ended with status %d\n", all[i].name.c_str(), status);
    fs::remove(file);
  }
  return 0;
}

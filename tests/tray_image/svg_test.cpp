// The branding SVG: rasterised by librsvg alone, in a child process with bounds of its own.
// Hostile files end in the placeholder without the manager opening anything they name, starting
// a program or leaving files behind; without librsvg the step ends in its record.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gui/tray/tray_image_svg.hpp"
#include "hostile_svgs.hpp"
#include "image_support.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace traytest;
using gui::RgbaImage;
using gui::tray::_compass_placeholder_image;
using gui::tray::detail::rasterise_svg_png;

const std::string SVG_DEBUG = "DEBUG gui.tray: SVG tray fallback unavailable: ";

// Stand-ins for the programs an SVG renderer might start, first on PATH while this lives; each
// notes its name when started.
class StandInPrograms {
 public:
  StandInPrograms() {
    for (const char* name : {"inkscape", "rsvg-convert", "convert", "magick", "gm", "sh", "bash", "xdg-open"}) {
      const fs::path p = _dir / name;
      kxtest::write_file(p, "#!/bin/sh\necho \"$0\" >>'" + (_dir / "started").string() + "'\n");
      fs::permissions(p, fs::perms::owner_all);
    }
    const char* old = std::getenv("PATH");
    _env.set("PATH", (_dir.path().string() + ":" + (old ? old : "")).c_str());
  }
  StandInPrograms(const StandInPrograms&) = delete;
  StandInPrograms& operator=(const StandInPrograms&) = delete;
  std::string started() const { return kxtest::read_file(_dir / "started"); }

 private:
  kxtest::TempDir _dir{"kxstandins"};
  kxtest::ScopedEnv _env;
};

// TMPDIR points at a fresh, empty folder while this lives.
class FreshTmpdir {
 public:
  FreshTmpdir() { _env.set("TMPDIR", _dir.path().c_str()); }
  FreshTmpdir(const FreshTmpdir&) = delete;
  FreshTmpdir& operator=(const FreshTmpdir&) = delete;
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(_dir.path())) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  kxtest::TempDir _dir{"kxfreshtmp"};
  kxtest::ScopedEnv _env;
};

// The files opened in the given folders while this lives, by any process.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<fs::path>& folders) : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (_fd < 0) throw std::runtime_error("inotify_init1 failed");
    for (const fs::path& f : folders) {
      const int wd = ::inotify_add_watch(_fd, f.c_str(), IN_OPEN);
      if (wd < 0) throw std::runtime_error("inotify_add_watch failed for " + f.string());
      _folders[wd] = f;
    }
  }
  ~OpenWatch() { ::close(_fd); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  std::set<fs::path> opened() {
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(_fd, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0 && event->name[0] != '\0') _opened.insert(_folders[event->wd] / event->name);
        p += sizeof(inotify_event) + event->len;
      }
    return _opened;
  }

 private:
  int _fd;
  std::map<int, fs::path> _folders;
  std::set<fs::path> _opened;
};

TEST(SvgRasteriser, RendersTo32By32KeepingTransparency) {
  if (!rsvg_present()) GTEST_SKIP() << "librsvg is not installed";
  kxtest::TempDir tmp("kxsvg");
  const fs::path file = tmp / "logo.svg";
  kxtest::write_file(file, svg_text(PURPLE, 50));
  const RgbaImage image = decode_png(rasterise_svg_png(file, 32, 32));
  ASSERT_EQ(image.width, 32);
  ASSERT_EQ(image.height, 32);
  EXPECT_TRUE(near(pixel(image, 4, 16), PURPLE, 2));
  EXPECT_EQ(pixel(image, 28, 16)[3], 0);
}

TEST(SvgRasteriser, AFileThatCannotBeRasterisedIsAnErrorWithItsReason) {
  kxtest::TempDir tmp("kxsvg");
  struct Case {
    const char* name;
    std::string text;  // "-": no file
    const char* library;
    std::string reason;  // the start of the error's text; empty: any text
  };
  const Case cases[] = {
      {"empty", "", "librsvg-2.so.2", ""},
      {"cut short", svg_text(PURPLE).substr(0, 60), "librsvg-2.so.2", ""},
      {"not SVG", "hello, I am plain text", "librsvg-2.so.2", ""},
      {"drawing nothing", svg("<rect width=\"64\" height=\"64\" fill=\"none\"/>"), "librsvg-2.so.2",
       "the SVG draws nothing"},
      {"no such file", "-", "librsvg-2.so.2", "No such file or directory"},
      {"no librsvg", svg_text(PURPLE), "libkx-no-such-library.so.2", "no SVG rasteriser: libkx-no-such-library.so.2"},
  };
  const bool librsvg = rsvg_present();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!librsvg && std::string(c.library) == "librsvg-2.so.2" && c.text != "-") continue;
    const fs::path file = tmp / "logo.svg";
    fs::remove(file);
    if (c.text != "-") kxtest::write_file(file, c.text);
    try {
      rasterise_svg_png(file, 32, 32, c.library);
      ADD_FAILURE() << "rasterised";
    } catch (const std::runtime_error& e) {
      EXPECT_STRNE(e.what(), "");
      EXPECT_EQ(std::string(e.what()).substr(0, c.reason.size()), c.reason);
    }
  }
}

// Each hostile file: the placeholder and the step's record, nothing opened beside the SVG, no
// program started, no file left in TMPDIR. With librsvg the bounds or the file's own faults end
// it; without it, its absence.
TEST(BrandingSvg, HostileFilesEndInThePlaceholderAndTouchNothingElse) {
  const RgbaImage placeholder = _compass_placeholder_image();
  kxtest::TempDir elsewhere("kxelsewhere");
  plant_canaries(elsewhere.path());
  for (const Hostile& h : hostile_svgs()) {
    SCOPED_TRACE(h.name);
    Layout l;
    const fs::path branding = l.svg.parent_path();
    kxtest::write_file(l.svg, h.text(elsewhere.path()));
    plant_canaries(branding);
    StandInPrograms programs;
    FreshTmpdir tmp;
    OpenWatch watch({branding, elsewhere.path()});
    kxtest::LogCapture log(logging::Level::DEBUG);

    EXPECT_TRUE(l.load() == placeholder) << "not the placeholder";
    const auto lines = log.lines();
    EXPECT_EQ(lines.size(), 2u);
    if (lines.size() == 2) {
      EXPECT_TRUE(lines[0].starts_with(SVG_DEBUG)) << lines[0];
      EXPECT_EQ(lines[1], PLACEHOLDER_WARNING);
    }
    EXPECT_EQ(watch.opened(), std::set<fs::path>{l.svg});
    EXPECT_EQ(programs.started(), "");
    EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
  }
}

// --- without librsvg ---

// Where the dynamic linker may find librsvg, links resolved.
std::set<fs::path> librsvg_files() {
  std::set<fs::path> out;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
                          "/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/local/lib"}) {
    std::error_code ec;
    const fs::path p = fs::canonical(fs::path(dir) / "librsvg-2.so.2", ec);
    if (!ec) out.insert(p);
  }
  return out;
}

bool write_all(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Puts this process (single-threaded) in a mount namespace of its own where each of `files` reads
// as empty, so neither it nor its children can load librsvg; true when that worked. Only system
// calls once the texts are made, so a child forked from a process with threads may call it.
bool hide_librsvg(const std::set<fs::path>& files) {
  const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_all("/proc/self/setgroups", "deny") ||
        !write_all("/proc/self/uid_map", uid_map) || !write_all("/proc/self/gid_map", gid_map))
      return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const fs::path& f : files)
    if (::mount("/dev/null", f.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  return true;
}

// Whether hide_librsvg works here, tried in a child that ends at once.
bool librsvg_can_be_hidden() {
  const std::set<fs::path> files = librsvg_files();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(hide_librsvg(files) ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void load_branding_svgs_without_librsvg() {
  if (!hide_librsvg(librsvg_files())) {
    std::fprintf(stderr, "librsvg could not be hidden\n");
    std::_Exit(2);
  }
  bool ok = true;
  const auto check = [&ok](bool good, const std::string& what) {
    if (!good) std::fprintf(stderr, "%s\n", what.c_str());
    ok = ok && good;
  };
  const std::pair<const char*, std::string> files[] = {
      {"a good SVG", svg_text(PURPLE)},
      {"600 nested groups", svg(repeated("<g>", 600) + "<rect width=\"64\" height=\"64\"/>" + repeated("</g>", 600))},
  };
  for (const auto& [name, text] : files) {
    const std::string in = std::string(name) + ": ";
    Layout l;
    kxtest::write_file(l.svg, text);
    StandInPrograms programs;
    FreshTmpdir tmp;
    kxtest::LogCapture log(logging::Level::DEBUG);
    check(l.load() == _compass_placeholder_image(), in + "not the placeholder");
    const auto lines = log.lines();
    check(lines.size() == 2 && lines[0].starts_with(SVG_DEBUG + "no SVG rasteriser: ") &&
              lines[0].find("librsvg-2.so.2") != std::string::npos && lines[1] == PLACEHOLDER_WARNING,
          in + "records: " + (lines.empty() ? std::string("none") : lines[0]));
    check(programs.started().empty(), in + "started " + programs.started());
    check(tmp.leftovers().empty(), in + "left files in TMPDIR");
  }
  std::_Exit(ok ? 0 : 1);
}

TEST(BrandingSvg, WithoutLibrsvgTheStepEndsInItsRecord) {
  if (!librsvg_can_be_hidden()) GTEST_SKIP() << "no mount namespace to hide librsvg in";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process, single-threaded, librsvg not loaded
  EXPECT_EXIT(load_branding_svgs_without_librsvg(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

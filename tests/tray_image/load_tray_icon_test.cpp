// The base image of the tray icon: where it is looked for, which icon frame is taken, the
// branding fall-backs, bad files, and the records written on the way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_support.hpp"

namespace {

using namespace traytest;
using gui::tray::_compass_placeholder_image;
using gui::tray::_icon_search_paths;

std::string icon_warning_prefix(const fs::path& path) {
  return "WARNING gui.tray: Could not load tray icon " + path.string() + ": ";
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A record that ends in an error's text is given by its prefix (ending in ": "); others whole.
::testing::AssertionResult record_matches(const std::string& line, const std::string& expected) {
  const bool prefix = expected.size() >= 2 && expected.compare(expected.size() - 2, 2, ": ") == 0;
  if (prefix ? starts_with(line, expected) && line.size() > expected.size() : line == expected)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "record \"" << line << "\" does not match \"" << expected << "\"";
}

// --- search paths ---

TEST(IconSearchPaths, InstallFolderFirstThenInstallerAboveTheProgram) {
  Layout l;
  EXPECT_EQ(_icon_search_paths(l.install, l.exe_dir), (std::vector<fs::path>{l.install_icon, l.installer_icon}));
}

TEST(IconSearchPaths, TheSameFileIsListedOnceInTheFormFirstGiven) {
  struct Case {
    const char* name;
    fs::path (*install)(const Layout&);
  };
  const Case cases[] = {
      {"same folder", [](const Layout& l) { return l.root / "installer"; }},
      {"same folder, spelt with ..", [](const Layout& l) { return l.root / "bin" / ".." / "installer"; }},
      {"a link to it", [](const Layout& l) {
         fs::create_directories(l.root / "installer");
         fs::create_directory_symlink(l.root / "installer", l.root / "link");
         return l.root / "link";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    const fs::path install = c.install(l);
    EXPECT_EQ(_icon_search_paths(install, l.exe_dir), (std::vector<fs::path>{install / "kestrix.ico"}));
  }
}

TEST(IconSearchPaths, TheFolderAboveTheProgramIsFoundThroughLinks) {
  Layout l;
  // The program's folder is reached through a link from elsewhere: "above" is the real parent.
  fs::create_directories(l.root / "elsewhere");
  fs::create_directory_symlink(l.exe_dir, l.root / "elsewhere" / "bin");
  EXPECT_EQ(_icon_search_paths(l.install, l.root / "elsewhere" / "bin"),
            (std::vector<fs::path>{l.install_icon, l.installer_icon}));
}

TEST(IconSearchPaths, TheRunningProgramsFolderIsUsedWithoutTheSeam) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const fs::path above = fs::weakly_canonical(exe.parent_path()).parent_path();
  EXPECT_EQ(_icon_search_paths("/nowhere"),
            (std::vector<fs::path>{"/nowhere/kestrix.ico", above / "installer" / "kestrix.ico"}));
}

// --- icon files ---

TEST(LoadTrayIcon, NothingToLoadGivesThePlaceholderAndItsWarning) {
  Layout l;
  kxtest::LogCapture log(logging::Level::DEBUG);
  EXPECT_EQ(l.load(), _compass_placeholder_image());
  EXPECT_EQ(log.lines(), std::vector<std::string>{PLACEHOLDER_WARNING});
}

TEST(LoadTrayIcon, TheFrameNearestTo32IsTakenTheEarlierOnATie) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::size_t expected;
  };
  const Case cases[] = {
      {"16, 32, 48", {{16, 16, RED}, {32, 32, GREEN}, {48, 48, BLUE}}, 1},
      {"48, 32, 16", {{48, 48, RED}, {32, 32, GREEN}, {16, 16, BLUE}}, 1},
      {"24 then 40", {{24, 24, RED}, {40, 40, GREEN}}, 0},
      {"40 then 24", {{40, 40, RED}, {24, 24, GREEN}}, 0},
      {"48 then 16 then 40", {{48, 48, RED}, {16, 16, GREEN}, {40, 40, BLUE}}, 2},
      {"one 256 frame", {{256, 256, ORANGE}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    kxtest::write_file(l.install_icon, ico_bytes(c.frames));
    kxtest::LogCapture log(logging::Level::DEBUG);
    const gui::RgbaImage image = l.load();
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.height, 32);
    EXPECT_TRUE(all_near(image, c.frames[c.expected].colour, 1));
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(LoadTrayIcon, ANonSquareFrameIsStretchedNotPadded) {
  Layout l;
  Magick::Image frame = solid(64, 16, RED);
  frame.fillColor(magick_colour(BLUE));
  frame.draw(Magick::DrawableRectangle(32, 0, 63, 15));
  kxtest::write_file(l.install_icon, encode({frame}, "ICO"));

  const gui::RgbaImage image = l.load();
  ASSERT_EQ(image.width, 32);
  ASSERT_EQ(image.height, 32);
  for (int y = 0; y < 32; ++y) {
    SCOPED_TRACE(y);
    EXPECT_TRUE(near(pixel(image, 3, y), RED, 1));
    EXPECT_TRUE(near(pixel(image, 28, y), BLUE, 1));
  }
}

TEST(LoadTrayIcon, TheInstallFoldersIconComesBeforeTheInstallersIcon) {
  Layout l;
  kxtest::write_file(l.install_icon, ico_bytes({{32, 32, GREEN}}));
  kxtest::write_file(l.installer_icon, ico_bytes({{32, 32, RED}}));
  EXPECT_TRUE(all_near(l.load(), GREEN, 0));
}

TEST(LoadTrayIcon, AnIconThatCannotBeReadIsReportedAndTheNextCandidateServes) {
  const std::string good = ico_bytes({{16, 16, RED}, {32, 32, GREEN}, {48, 48, BLUE}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"zero-sized", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"only a header", good.substr(0, 10)},
      {"not an image", "this is not an icon, just some words\n"},
      {"a bitmap frame claiming 65535 x 65535", huge_claim_ico()},
      {"a PNG frame claiming 65535 x 65535", huge_claim_png_ico()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    kxtest::write_file(l.install_icon, c.bytes);
    kxtest::write_file(l.installer_icon, ico_bytes({{32, 32, ORANGE}}));
    kxtest::LogCapture log(logging::Level::DEBUG);
    EXPECT_TRUE(all_near(l.load(), ORANGE, 0));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(record_matches(lines[0], icon_warning_prefix(l.install_icon)));
  }
}

TEST(LoadTrayIcon, AnIconFileHoldingAPngIsRead) {
  Layout l;
  kxtest::write_file(l.install_icon, png_bytes(64, 64, RED));
  kxtest::LogCapture log(logging::Level::DEBUG);
  EXPECT_TRUE(all_near(l.load(), RED, 1));
  EXPECT_TRUE(log.lines().empty());
}

TEST(LoadTrayIcon, SomethingThatIsNotARegularFileIsPassedOverSilently) {
  Layout l;
  fs::create_directories(l.install_icon);  // a folder named like the icon
  kxtest::write_file(l.installer_icon, ico_bytes({{32, 32, ORANGE}}));
  kxtest::LogCapture log(logging::Level::DEBUG);
  EXPECT_TRUE(all_near(l.load(), ORANGE, 0));
  EXPECT_TRUE(log.lines().empty());
}

TEST(LoadTrayIcon, AnIconFileReachedTwiceIsTriedOnce) {
  Layout l;
  kxtest::write_file(l.installer_icon, "garbage");
  kxtest::LogCapture log(logging::Level::DEBUG);
  EXPECT_EQ(gui::tray::_load_tray_icon(l.root / "installer", l.exe_dir), _compass_placeholder_image());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(record_matches(lines[0], icon_warning_prefix(l.root / "installer" / "kestrix.ico")));
  // The placeholder's record is written even though an icon file exists.
  EXPECT_EQ(lines[1], PLACEHOLDER_WARNING);
}

// --- branding images ---

enum class File { MISSING, GOOD, BAD };

TEST(LoadTrayIcon, BrandingImagesServeOnlyWhenNoIconGaveAnImage) {
  const bool svg_rasteriser = magick_svg_present() || rsvg_present();
  const Rgba placeholder_centre = pixel(_compass_placeholder_image(), 16, 16);
  struct Case {
    const char* name;
    File icon, png, svg;
    Rgba expected_centre;  // PURPLE: the SVG's colour when a rasteriser serves, else the placeholder
    std::vector<std::string> expected_prefixes;
  };
  const std::string icon_warning = "ICON";  // the icon's record, with the icon's path
  const std::string png_warning = "WARNING gui.tray: Could not load branding PNG: ";
  const std::string svg_debug = "DEBUG gui.tray: SVG tray fallback unavailable: ";
  const Case cases[] = {
      {"icon before PNG", File::GOOD, File::GOOD, File::GOOD, GREEN, {}},
      {"PNG when no icon", File::MISSING, File::GOOD, File::GOOD, BLUE, {}},
      {"PNG after a bad icon", File::BAD, File::GOOD, File::MISSING, BLUE, {icon_warning}},
      {"SVG when no PNG", File::MISSING, File::MISSING, File::GOOD, PURPLE, {}},
      {"SVG after a bad PNG", File::MISSING, File::BAD, File::GOOD, PURPLE, {png_warning}},
      {"bad PNG, no SVG", File::MISSING, File::BAD, File::MISSING, placeholder_centre,
       {png_warning, PLACEHOLDER_WARNING}},
      {"bad SVG", File::MISSING, File::MISSING, File::BAD, placeholder_centre, {svg_debug, PLACEHOLDER_WARNING}},
      {"everything bad", File::BAD, File::BAD, File::BAD, placeholder_centre,
       {icon_warning, png_warning, svg_debug, PLACEHOLDER_WARNING}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    if (c.icon != File::MISSING)
      kxtest::write_file(l.install_icon, c.icon == File::GOOD ? ico_bytes({{32, 32, GREEN}}) : "not an icon");
    if (c.png != File::MISSING)
      kxtest::write_file(l.png, c.png == File::GOOD ? png_bytes(64, 64, BLUE) : "not a PNG");
    if (c.svg != File::MISSING)
      kxtest::write_file(l.svg, c.svg == File::GOOD ? svg_text(PURPLE) : "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect");

    Rgba expected = c.expected_centre;
    std::vector<std::string> prefixes = c.expected_prefixes;
    for (auto& p : prefixes)
      if (p == icon_warning) p = icon_warning_prefix(l.install_icon);
    if (expected == PURPLE && !svg_rasteriser) {
      expected = placeholder_centre;
      prefixes.push_back(svg_debug);
      prefixes.push_back(PLACEHOLDER_WARNING);
    }

    kxtest::LogCapture log(logging::Level::DEBUG);
    const gui::RgbaImage image = l.load();
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.height, 32);
    EXPECT_TRUE(near(pixel(image, 16, 16), expected, 2));
    if (expected != placeholder_centre) EXPECT_TRUE(all_near(image, expected, 2));
    else EXPECT_EQ(image, _compass_placeholder_image());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), prefixes.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(record_matches(lines[i], prefixes[i]));
  }
}

TEST(LoadTrayIcon, BrandingImagesAreNotLookedForInTheInstallFolder) {
  Layout l;
  kxtest::write_file(l.install / "installer" / "branding" / "kestrix-logo.png", png_bytes(32, 32, BLUE));
  EXPECT_EQ(l.load(), _compass_placeholder_image());
}

}  // namespace

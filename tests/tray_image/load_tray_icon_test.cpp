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

// The fixed start of the record written when an icon file fails. The decoder's reason follows the
// colon, so tests either match this as a prefix or append the reason to it.
std::string icon_warning_prefix(const fs::path& path) {
  return "WARNING gui.tray: Could not load tray icon " + path.string() + ": ";
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A record that ends in an error's text is given by its prefix (ending in ": "); others whole.
::testing::AssertionResult record_matches(const std::string& line, const std::string& expected) {
  // Expected text ending in ': ' counts as a prefix, and the line must also be longer than it, so
  // a record with an empty reason fails. Any other expectation must equal the line exactly.
  const bool prefix = expected.size() >= 2 && expected.compare(expected.size() - 2, 2, ": ") == 0;
  if (prefix ? starts_with(line, expected) && line.size() > expected.size() : line == expected)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "record \"" << line << "\" does not match \"" << expected << "\"";
}

// --- search paths ---

TEST(IconSearchPaths, InstallFolderFirstThenInstallerAboveTheProgram) {
  // Layout puts the program in root/bin, so the folder above the program is root and the second
  // candidate is root/installer/kestrix.ico.
  Layout l;
  EXPECT_EQ(_icon_search_paths(l.install, l.exe_dir), (std::vector<fs::path>{l.install_icon, l.installer_icon}));
}

TEST(IconSearchPaths, TheSameFileIsListedOnceInTheFormFirstGiven) {
  struct Case {
    const char* name;
    fs::path (*install)(const Layout&);
  };
  // Each case gives an install folder that is the installer folder under another spelling. The
  // expected single entry keeps the spelling passed in, so duplicates are found by resolving paths
  // but reported in their first form.
  const Case cases[] = {
      {"same folder", [](const Layout& l) { return l.root / "installer"; }},
      {"same folder, spelt with ..", [](const Layout& l) { return l.root / "bin" / ".." / "installer"; }},
      {"a link to it",
       [](const Layout& l) {
         // The target has to exist before the link is made, because Layout creates only bin and
         // install.
         fs::create_directories(l.root / "installer");
         fs::create_directory_symlink(l.root / "installer", l.root / "link");
         return l.root / "link";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Layout for each case, so the link made by one case does not carry into the next.
    Layout l;
    const fs::path install = c.install(l);
    EXPECT_EQ(_icon_search_paths(install, l.exe_dir), (std::vector<fs::path>{install / "kestrix.ico"}));
  }
}

TEST(IconSearchPaths, TheFolderAboveTheProgramIsFoundThroughLinks) {
  Layout l;
  // The program's folder is reached through a link from elsewhere: "above" is the real parent.
  fs::create_directories(l.root / "elsewhere");
  // The program folder is passed as root/elsewhere/bin, a link to root/bin. A textual parent would
  // be root/elsewhere, but the expected second path is under root, so the link is resolved before
  // going up.
  fs::create_directory_symlink(l.exe_dir, l.root / "elsewhere" / "bin");
  EXPECT_EQ(_icon_search_paths(l.install, l.root / "elsewhere" / "bin"),
            (std::vector<fs::path>{l.install_icon, l.installer_icon}));
}

TEST(IconSearchPaths, TheRunningProgramsFolderIsUsedWithoutTheSeam) {
  // With no program folder passed, the folder of the running executable is used; /proc/self/exe
  // names this test binary on Linux.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  // weakly_canonical resolves links in the folder before its parent is taken, as in the link test
  // above.
  const fs::path above = fs::weakly_canonical(exe.parent_path()).parent_path();
  EXPECT_EQ(_icon_search_paths("/nowhere"),
            (std::vector<fs::path>{"/nowhere/kestrix.ico", above / "installer" / "kestrix.ico"}));
}

// --- icon files ---

TEST(LoadTrayIcon, NothingToLoadGivesThePlaceholderAndItsWarning) {
  Layout l;
  kxtest::LogCapture log(logging::Level::DEBUG);
  // An empty layout, with no icon, PNG or SVG, gives the placeholder and exactly one record, even
  // with DEBUG records captured.
  EXPECT_EQ(l.load(), _compass_placeholder_image());
  EXPECT_EQ(log.lines(), std::vector<std::string>{PLACEHOLDER_WARNING});
}

TEST(LoadTrayIcon, TheFrameNearestTo32IsTakenTheEarlierOnATie) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::size_t expected;
  };
  // The distance from 32 decides and a tie goes to the earlier frame: 24 and 40 are both 8 away,
  // so index 0 wins in either order. In "48 then 16 then 40" the distances are 16, 16 and 8, so 40
  // wins. A lone 256 frame is still scaled down to 32.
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
    // The result is 32 x 32 whatever frame size was picked.
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.height, 32);
    // A tolerance of 1 allows for rounding in scaling and colour conversion.
    EXPECT_TRUE(all_near(image, c.frames[c.expected].colour, 1));
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(LoadTrayIcon, ANonSquareFrameIsStretchedNotPadded) {
  Layout l;
  // A 64 x 16 frame with a red left half and a blue right half (columns 32 to 63). Stretching to
  // 32 x 32 keeps red at x 3 and blue at x 28 on every row. Padding to a square would put other
  // pixels in the top and bottom rows, and the per-row checks would catch them.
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
  // Both candidates are valid, so green shows the first one listed is taken and the second is not
  // used.
  kxtest::write_file(l.install_icon, ico_bytes({{32, 32, GREEN}}));
  kxtest::write_file(l.installer_icon, ico_bytes({{32, 32, RED}}));
  EXPECT_TRUE(all_near(l.load(), GREEN, 0));
}

TEST(LoadTrayIcon, AnIconThatCannotBeReadIsReportedAndTheNextCandidateServes) {
  // good has frames of 16, 32 and 48. Each case damages the file so that it yields no usable frame
  // at all.
  const std::string good = ico_bytes({{16, 16, RED}, {32, 32, GREEN}, {48, 48, BLUE}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Copies good and overwrites one little-endian 32-bit directory field.
  const auto patched = [&good](std::size_t at, unsigned value) {
    std::string s = good;
    set_le32(s, at, value);
    return s;
  };
  // "cut inside its first image" keeps 30 bytes past the first frame's offset, too few for a
  // frame. The two headers with new counts rewrite the image count; with nine entries the
  // directory spans 6 + 16 * 9 = 150 bytes, past the first frame's data at 6 + 16 * 3 = 54.
  const Case cases[] = {
      {"zero-sized", ""},
      {"cut inside its first image", good.substr(0, get_le32(good, entry_offset_at(0)) + 30)},
      {"only a header", good.substr(0, 10)},
      {"no images listed", std::string("\0\0\1\0\0\0", 6) + good.substr(6)},
      {"first image starting beyond the end", patched(entry_offset_at(0), static_cast<unsigned>(good.size()) + 1)},
      {"first image ending beyond the end", patched(entry_size_at(0), static_cast<unsigned>(good.size()))},
      {"first image larger than any file", patched(entry_size_at(0), 0xffffffffu)},
      {"first image of no bytes", patched(entry_size_at(0), 0)},
      {"first image inside the directory", patched(entry_offset_at(0), 6)},
      {"more images listed than the directory holds, so it covers the first",
       std::string("\0\0\1\0\x09\0", 6) + good.substr(6)},
      {"not an image", "this is not an icon, just some words\n"},
      {"a bitmap frame claiming 65535 x 65535", huge_claim_ico()},
      {"a PNG frame claiming 65535 x 65535", claim_png_ico()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    kxtest::write_file(l.install_icon, c.bytes);
    // Each case puts a valid orange icon in the installer folder, so a failed install icon has to
    // fall through to it, leaving exactly one warning that names the install path.
    kxtest::write_file(l.installer_icon, ico_bytes({{32, 32, ORANGE}}));
    kxtest::LogCapture log(logging::Level::DEBUG);
    EXPECT_TRUE(all_near(l.load(), ORANGE, 0));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(record_matches(lines[0], icon_warning_prefix(l.install_icon)));
  }
}

// A damaged icon file gives the frames before the first one that cannot be read, and the
// nearest of those is used.
TEST(LoadTrayIcon, TheFramesBeforeTheFirstUnreadableOneServe) {
  const std::string good = ico_bytes({{16, 16, RED}, {32, 32, GREEN}, {48, 48, BLUE}});
  // The third frame's offset, used below to spoil or overlap the last frame.
  const unsigned third = get_le32(good, entry_offset_at(2));
  struct Case {
    const char* name;
    std::string bytes;
    Rgba expected;
  };
  const auto patched = [&good](std::size_t at, unsigned value) {
    std::string s = good;
    set_le32(s, at, value);
    return s;
  };
  std::string third_not_an_image = good;
  // Overwrites the first 16 bytes of the third frame with 0x55, so its header is garbage.
  third_not_an_image.replace(third, 16, std::string(16, '\x55'));
  // Frames from the first damaged one on are dropped, and the choice falls among those before it.
  // With 16 and 32 left, 32 wins (green); with only 16 left, red. In the last case 128 bytes is
  // the 32 x 32 frame's one-bit mask: 4 bytes a row times 32 rows.
  const Case cases[] = {
      {"last image cut off", good.substr(0, good.size() - 100), GREEN},
      {"last image not an image", third_not_an_image, GREEN},
      {"last image overlapping the first", patched(entry_offset_at(2), get_le32(good, entry_offset_at(0))), GREEN},
      {"last image overlapping the middle one's end", patched(entry_offset_at(2), third - 4), GREEN},
      {"middle image beyond the end", patched(entry_offset_at(1), 0x7fffffffu), RED},
      {"middle image's bitmap data cut short", patched(entry_size_at(1), get_le32(good, entry_size_at(1)) - 300), RED},
      {"middle image of 8 bits a pixel without its mask",
       ico_of({bitmap_frame({.width = 16, .height = 16, .bits = 8, .colour = RED}),
               bitmap_frame({.width = 32, .height = 32, .bits = 8, .colour = GREEN, .mask = false}),
               bitmap_frame({.width = 48, .height = 48, .bits = 8, .colour = BLUE})}),
       RED},
      {"middle image a PNG cut short",
       ico_of({png_bytes(16, 16, RED), with_cut_idat(png_bytes(32, 32, GREEN)), png_bytes(48, 48, BLUE)}), RED},
      // A 32-bit frame's alpha makes its mask unused, so one without it is whole.
      {"middle image of 32 bits a pixel without its mask",
       patched(entry_size_at(1), get_le32(good, entry_size_at(1)) - 128), GREEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    kxtest::write_file(l.install_icon, c.bytes);
    kxtest::LogCapture log(logging::Level::DEBUG);
    EXPECT_TRUE(all_near(l.load(), c.expected, 1));
    // No record: a damaged file that still gives a frame is not reported.
    EXPECT_TRUE(log.lines().empty());
  }
}

// Frames other than the chosen one are never decoded, so their damage does not matter.
TEST(LoadTrayIcon, OnlyTheChosenFrameIsDecoded) {
  Layout l;
  // The first frame has a spoilt CRC and the last is cut short. The 32-pixel frame is picked
  // without decoding the other two, so no record appears.
  kxtest::write_file(l.install_icon, ico_of({with_bad_idat_crc(png_bytes(16, 16, RED)), png_bytes(32, 32, GREEN),
                                             with_cut_idat(png_bytes(48, 48, BLUE))}));
  kxtest::LogCapture log(logging::Level::DEBUG);
  EXPECT_TRUE(all_near(l.load(), GREEN, 0));
  EXPECT_TRUE(log.lines().empty());
}

// The limits are on what a file makes us decode; real logos and icons are well inside them.
TEST(LoadTrayIcon, LargeLogosAndIconsOfManyFramesAreRead) {
  {
    SCOPED_TRACE("an icon of 1100 frames, the 32-pixel one near the end");
    // 1100 copies of a 16-pixel PNG, with frame 1050 replaced by the 32-pixel one, so the search
    // has to go far into a long directory.
    std::vector<IcoPart> frames(1100, png_bytes(16, 16, RED));
    frames[1050] = png_bytes(32, 32, GREEN);
    Layout l;
    kxtest::write_file(l.install_icon, ico_of(frames));
    kxtest::LogCapture log(logging::Level::DEBUG);
    EXPECT_TRUE(all_near(l.load(), GREEN, 0));
    EXPECT_TRUE(log.lines().empty());
  }
  struct Logo {
    const char* name;
    std::uint32_t width, height;
    bool interlaced;
  };
  // Branding PNGs of about 25 million and 268 million pixels. 16384 squared is 268,435,456,
  // exactly the pixel cap quoted in WarningsGiveTheDecodersReason, so a picture at the cap is
  // still read.
  for (const Logo& logo :
       {Logo{"5008 x 5000", 5008, 5000, false}, Logo{"16384 x 16384, interlaced", 16384, 16384, true}}) {
    SCOPED_TRACE(logo.name);
    Layout l;
    kxtest::write_file(l.png, two_colour_png(logo.width, logo.height, RED, BLUE, logo.interlaced));
    kxtest::LogCapture log(logging::Level::DEBUG);
    const gui::RgbaImage image = l.load();
    EXPECT_TRUE(log.lines().empty());
    ASSERT_EQ(image.width, 32);
    // Columns 0 to 15 come from the red half and 16 to 31 from the blue half. The sampled columns
    // skip the seam, where scaling may mix the two colours.
    for (int y = 0; y < 32; ++y)
      for (int x : {0, 5, 10, 21, 26, 31}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        EXPECT_TRUE(near(pixel(image, x, y), x < 16 ? RED : BLUE, 2));
      }
  }
}

// The records give the decoder's own reason for refusing a file, and only that.
TEST(LoadTrayIcon, WarningsGiveTheDecodersReason) {
  struct Case {
    const char* name;
    bool branding;  // the branding PNG, else the icon file
    std::string bytes;
    std::string reason;
  };
  // 65535 x 65535 is about 4.29 billion pixels, over the cap. 65537 x 1 is only 65537 pixels, so
  // its refusal comes from the 65536-a-side limit instead.
  const std::string too_many_pixels = "it is 65535x65535, more than the 268435456 pixels an image may have";
  // The branding cases drop claim_png_ico's first 22 bytes (icon header and one directory entry),
  // leaving bare PNG data. Some reasons are passed through from the decoders, such as "IDAT: CRC
  // error"; others come from the loader's own checks and name which image failed.
  const Case cases[] = {
      {"icon whose PNG frame has a bad CRC", false, ico_of({with_bad_idat_crc(png_bytes(32, 32, RED))}),
       "IDAT: CRC error"},
      {"icon whose PNG frame is cut in its data", false, ico_of({with_cut_idat(png_bytes(32, 32, RED))}),
       "image 1 of 1 cannot be read: its PNG data are cut short"},
      {"icon whose PNG frame claims 65535 x 65535", false, claim_png_ico(),
       "image 1 of 1 cannot be read: " + too_many_pixels},
      {"icon whose PNG frame claims 65537 x 1", false, claim_png_ico(65537, 1),
       "image 1 of 1 cannot be read: it is 65537 wide, more than 65536 a side"},
      {"icon whose bitmap frame claims 65535 x 65535", false, huge_claim_ico(),
       "image 1 of 1 cannot be read: " + too_many_pixels},
      {"icon whose bitmap frame has no width", false,
       ico_of({bitmap_frame({.width = 0, .height = 32, .bits = 32, .header_height = 64})}),
       "image 1 of 1 cannot be read: its bitmap header gives a size of 0x32"},
      {"icon whose bitmap frame has 3 bits a pixel", false, ico_of({bitmap_frame({.bits = 3})}),
       "improper image header"},
      {"icon listing no images", false, std::string("\0\0\1\0\0\0", 6), "the icon file lists no images"},
      {"branding PNG claiming 65535 x 65535", true, claim_png_ico().substr(22),
       "the PNG cannot be read: " + too_many_pixels},
      {"branding PNG claiming 1 x 65537", true, claim_png_ico(1, 65537).substr(22),
       "the PNG cannot be read: it is 65537 high, more than 65536 a side"},
      {"branding PNG with a bad CRC", true, with_bad_idat_crc(png_bytes(32, 32, RED)), "IDAT: CRC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    kxtest::write_file(c.branding ? l.png : l.install_icon, c.bytes);
    kxtest::LogCapture log(logging::Level::DEBUG);
    l.load();
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    const std::string start = c.branding ? "WARNING gui.tray: Could not load branding PNG: "
                                         : icon_warning_prefix(l.install_icon);
    // Only the first record is checked, and exactly; a placeholder warning may follow it when
    // nothing else loads.
    EXPECT_EQ(lines[0], start + c.reason);
  }
}

TEST(LoadTrayIcon, AnIconFileHoldingAPngIsRead) {
  Layout l;
  // Not an icon container at all: a plain PNG at the icon's path is read without any record.
  kxtest::write_file(l.install_icon, png_bytes(64, 64, RED));
  kxtest::LogCapture log(logging::Level::DEBUG);
  EXPECT_TRUE(all_near(l.load(), RED, 1));
  EXPECT_TRUE(log.lines().empty());
}

TEST(LoadTrayIcon, SomethingThatIsNotARegularFileIsPassedOverSilently) {
  Layout l;
  // A folder at the icon's path is skipped with no record, unlike an unreadable file.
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
  // The install folder is the installer folder, so both candidates are one file. Only one icon
  // warning appears before the placeholder's.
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
  // Whether librsvg loads decides what the SVG cases expect, because without it the SVG step
  // fails.
  const bool svg_rasteriser = rsvg_present();
  // The placeholder's centre pixel marks the cases where nothing loaded.
  const Rgba placeholder_centre = pixel(_compass_placeholder_image(), 16, 16);
  struct Case {
    const char* name;
    File icon, png, svg;
    Rgba expected_centre;  // PURPLE: the SVG's colour when a rasteriser serves, else the placeholder
    std::vector<std::string> expected_prefixes;
  };
  // A token replaced in each case by the real icon warning prefix, since the icon path depends on
  // each Layout's temporary root.
  const std::string icon_warning = "ICON";  // the icon's record, with the icon's path
  const std::string png_warning = "WARNING gui.tray: Could not load branding PNG: ";
  const std::string svg_debug = "DEBUG gui.tray: SVG tray fallback unavailable: ";
  const Case cases[] = {
      {"icon before PNG", File::GOOD, File::GOOD, File::GOOD, GREEN, {}},
      {"PNG when no icon", File::MISSING, File::GOOD, File::GOOD, BLUE, {}},
      {"PNG after a bad icon", File::BAD, File::GOOD, File::MISSING, BLUE, {icon_warning}},
      {"SVG when no PNG", File::MISSING, File::MISSING, File::GOOD, PURPLE, {}},
      {"SVG after a bad PNG", File::MISSING, File::BAD, File::GOOD, PURPLE, {png_warning}},
      {"bad PNG, no SVG",
       File::MISSING,
       File::BAD,
       File::MISSING,
       placeholder_centre,
       {png_warning, PLACEHOLDER_WARNING}},
      {"bad SVG", File::MISSING, File::MISSING, File::BAD, placeholder_centre, {svg_debug, PLACEHOLDER_WARNING}},
      {"everything bad",
       File::BAD,
       File::BAD,
       File::BAD,
       placeholder_centre,
       {icon_warning, png_warning, svg_debug, PLACEHOLDER_WARNING}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    if (c.icon != File::MISSING)
      kxtest::write_file(l.install_icon, c.icon == File::GOOD ? ico_bytes({{32, 32, GREEN}}) : "not an icon");
    if (c.png != File::MISSING) kxtest::write_file(l.png, c.png == File::GOOD ? png_bytes(64, 64, BLUE) : "not a PNG");
    // The bad SVG is cut off inside an element, so it cannot be parsed; the bad icon and PNG are
    // plain text.
    if (c.svg != File::MISSING)
      kxtest::write_file(l.svg,
                         c.svg == File::GOOD ? svg_text(PURPLE) : "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect");

    Rgba expected = c.expected_centre;
    std::vector<std::string> prefixes = c.expected_prefixes;
    for (auto& p : prefixes)
      if (p == icon_warning) p = icon_warning_prefix(l.install_icon);
    // Without a rasteriser, an SVG that would otherwise serve is passed over with a DEBUG record,
    // and the placeholder follows.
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
    // Placeholder cases compare the whole image exactly; the others need every pixel within 2 of
    // the colour.
    if (expected != placeholder_centre) EXPECT_TRUE(all_near(image, expected, 2));
    else EXPECT_EQ(image, _compass_placeholder_image());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), prefixes.size());
    // Records come in fall-back order: icon, PNG, SVG, placeholder.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(record_matches(lines[i], prefixes[i]));
  }
}

TEST(LoadTrayIcon, BrandingImagesAreNotLookedForInTheInstallFolder) {
  Layout l;
  // A valid logo under the install folder's own installer/branding is ignored, so the placeholder
  // comes back.
  kxtest::write_file(l.install / "installer" / "branding" / "kestrix-logo.png", png_bytes(32, 32, BLUE));
  EXPECT_EQ(l.load(), _compass_placeholder_image());
}

}  // namespace

// The drawn tray images (the compass placeholder and the running badge), and the check that the
// image library can serve at all.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gui/missing_component.hpp"
#include "image_support.hpp"

namespace {

using namespace traytest;
using gui::RgbaImage;
using gui::tray::_badge_tray_icon;
using gui::tray::_compass_placeholder_image;

// Tests for the drawn tray images and the image facility check. The compass placeholder is checked
// for exact colours at chosen pixels and for full opacity. The running badge is checked in several
// ways: its input stays unchanged, a not-running call gives an equal copy, a running call changes
// pixels only inside one box, concurrent calls give the same result, and a short pixel buffer is
// refused. The facility check runs in-process and then in child processes whose environment points
// the image library at missing coders or a refusing policy.
const Rgba BACKGROUND{10, 22, 40, 255};
const Rgba SKY{56, 189, 248, 255};
const Rgba NORTH{226, 232, 240, 255};
const Rgba SOUTH{100, 116, 139, 255};
const Rgba BADGE{34, 197, 94, 255};

TEST(CompassPlaceholder, KeyPixelsHaveTheirColours) {
  const RgbaImage image = _compass_placeholder_image();
  ASSERT_EQ(image.width, 32);
  ASSERT_EQ(image.height, 32);
  struct Case {
    const char* name;
    int x, y;
    Rgba colour;
  };
  const Case cases[] = {
      {"background, top left", 0, 0, BACKGROUND},
      {"background, bottom right", 31, 31, BACKGROUND},
      {"background inside the ring", 8, 16, BACKGROUND},
      {"ring, top", 16, 2, SKY},
      {"ring, left", 2, 16, SKY},
      {"ring, right", 30, 16, SKY},
      {"ring, bottom", 16, 30, SKY},
      {"hub centre", 16, 16, SKY},
      {"north needle", 16, 9, NORTH},
      {"north needle near the hub", 15, 12, NORTH},
      {"south needle", 16, 23, SOUTH},
      {"south needle near the hub", 17, 20, SOUTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pixel(image, c.x, c.y), c.colour);
  }
  // Every alpha byte must be 255, so the placeholder has no transparent pixel anywhere.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(pixel(image, x, y)[3], 255) << x << "," << y;
}

// A base with every pixel different, partly transparent.
RgbaImage patterned_base() {
  RgbaImage base(32, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      std::uint8_t* p = base.pixel(x, y);
      // x*8 spans 0..248 across the 32 columns, so each column has a distinct red value, and rows
      // likewise differ in green.
      p[0] = static_cast<std::uint8_t>(x * 8);
      p[1] = static_cast<std::uint8_t>(y * 8);
      p[2] = static_cast<std::uint8_t>((x + y) * 4);
      // Alpha mixes x and y so neighbours differ: (1,0) gives 32, (0,1) gives 7, and (8,0) wraps
      // to 0.
      p[3] = static_cast<std::uint8_t>((x * 32 + y * 7) % 256);
    }
  return base;
}

// Inclusive bounds make a 9x9 square in the top-right corner, centred on (26,6), where the solid
// badge colour is expected.
bool inside_badge_box(int x, int y) { return x >= 22 && x <= 30 && y >= 2 && y <= 10; }

TEST(BadgeTrayIcon, NotRunningGivesAnEqualCopy) {
  for (const RgbaImage& base : {patterned_base(), _compass_placeholder_image()}) {
    EXPECT_EQ(_badge_tray_icon(base, false), base);
  }
}

// Fully transparent, with a colour other than black: the colour must stay too.
RgbaImage clear_coloured_base() {
  RgbaImage base(32, 32);
  for (int i = 0; i < 32 * 32; ++i) {
    // Only the colour channels are written, and the alpha bytes keep whatever the constructor gave
    // them.
    base.rgba[i * 4] = 7;
    base.rgba[i * 4 + 1] = 8;
    base.rgba[i * 4 + 2] = 9;
  }
  return base;
}

TEST(BadgeTrayIcon, RunningDrawsTheGreenDotInItsBoxOnly) {
  for (const RgbaImage& base : {patterned_base(), _compass_placeholder_image(), clear_coloured_base()}) {
    // The copy is taken before the call, so the next check can show that badging left its input
    // untouched.
    const RgbaImage original = base;
    const RgbaImage badged = _badge_tray_icon(base, true);
    EXPECT_EQ(base, original);
    ASSERT_EQ(badged.width, 32);
    ASSERT_EQ(badged.height, 32);
    EXPECT_EQ(pixel(badged, 26, 6), BADGE);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        if (!inside_badge_box(x, y)) {
          // Outside pixels must match exactly, so any edge blending of the dot has to stay within
          // the box.
          ASSERT_EQ(pixel(badged, x, y), pixel(base, x, y)) << x << "," << y;
        }
      }
    }
  }
}

TEST(BadgeTrayIcon, TwoThreadsBadgeAtOnce) {
  const RgbaImage base = patterned_base();
  // The expected image is made once before the threads start, and each concurrent result must
  // equal it.
  const RgbaImage expected = _badge_tray_icon(base, true);
  std::vector<RgbaImage> results[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t)
    threads[t] = std::thread([&, t] {
      // Each thread appends only to its own vector, so the results need no locking.
      for (int i = 0; i < 25; ++i) results[t].push_back(_badge_tray_icon(base, true));
    });
  for (auto& th : threads) th.join();
  for (const auto& list : results)
    for (const RgbaImage& r : list) ASSERT_EQ(r, expected);
}

TEST(BadgeTrayIcon, AMalformedBaseIsRefused) {
  RgbaImage broken(32, 32);
  // Width and height still say 32 while the buffer holds 10 bytes, and this inconsistency must
  // raise invalid_argument.
  broken.rgba.resize(10);
  EXPECT_THROW(_badge_tray_icon(broken, true), std::invalid_argument);
}

// --- the facility check ---

TEST(ImageFacility, ServesOnThisMachine) { EXPECT_NO_THROW(gui::tray::check_image_facility()); }

// Runs the check in a fresh process whose image library starts with `variable` set; the
// process ends 0 when the check raised the missing-component failure.
[[noreturn]] void check_in_fresh_library(const char* variable, bool deny_policy) {
  std::string folder;
  if (deny_policy) {
    char tmpl[] = "/tmp/kxpolicy-XXXXXX";
    // Exit code 3 marks a failed temporary folder, and the test accepts only 0.
    if (!::mkdtemp(tmpl)) std::_Exit(3);
    folder = tmpl;
    kxtest::write_file(folder + "/policy.xml",
                       "<policymap><policy domain=\"coder\" rights=\"none\" pattern=\"{ICO,PNG}\"/></policymap>\n");
    ::setenv(variable, folder.c_str(), 1);
  } else {
    ::setenv(variable, "/nonexistent/kestrix-test", 1);
  }
  // The status stays 1 if the check returns normally and becomes 2 for any other exception, so
  // only the missing-component failure passes.
  int status = 1;
  try {
    gui::tray::check_image_facility();
  } catch (const gui::MissingComponentError&) {
    status = 0;
  } catch (...) {
    status = 2;
  }
  if (!folder.empty()) fs::remove_all(folder);
  std::exit(status);
}

TEST(ImageFacility, MissingCodersOrARefusingPolicyIsTheMissingComponentFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process, so the library starts afresh
  // The empty pattern accepts any output, so only the exit code decides the result.
  EXPECT_EXIT(check_in_fresh_library("MAGICK_CODER_MODULE_PATH", false), ::testing::ExitedWithCode(0), "")
      << "coders not installed";
  EXPECT_EXIT(check_in_fresh_library("MAGICK_CONFIGURE_PATH", true), ::testing::ExitedWithCode(0), "")
      << "a security policy refusing the coders";
}

}  // namespace

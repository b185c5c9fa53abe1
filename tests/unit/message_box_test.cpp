#include "platform/message_box.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr unsigned WARNING_OK = platform::MB_OK | platform::MB_ICONWARNING;
// Tcl syntax and line feeds: data that must reach the box as it is, never run.
const std::string TRICKY_TEXT = "[exit 3] $x {\nsecond line\n\nlast }";

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// PATH as the machine has it, without the stand-ins.
std::string plain_path() {
  const char* p = std::getenv("PATH");
  std::string out;
  std::string s = p ? p : "/usr/bin:/bin";
  const std::string stand_ins = std::string(KX_FIXTURES_DIR) + "/bin";
  std::size_t pos = 0;
  while (pos <= s.size()) {
    const std::size_t end = std::min(s.find(':', pos), s.size());
    const std::string dir = s.substr(pos, end - pos);
    if (dir != stand_ins) out += (out.empty() ? "" : ":") + dir;
    pos = end + 1;
  }
  return out;
}

class StandInWish : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::use_stand_in_commands();
    kxtest::set_env("KX_WISH_LOG", (dir / "wish.args").c_str());
    kxtest::set_env("KX_WISH_CODE", nullptr);
  }
  std::vector<std::string> recorded() const { return split_nul(kxtest::read_file(dir / "wish.args")); }
  kxtest::TempDir dir{"kx-msgbox"};
};

TEST_F(StandInWish, CaptionTextAndTypeArriveAsSeparateArguments) {
  struct Case {
    std::string caption, text;
    unsigned type;
  } cases[] = {
      {"Kestrix Server Manager", TRICKY_TEXT, WARNING_OK},
      // Words wish itself would take as its options if they were not kept apart.
      {"-display", "-help", 0},
      {"", "", WARNING_OK},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "wish.args");
    EXPECT_TRUE(platform::message_box(c.text, c.caption, c.type)) << c.caption;
    const auto args = recorded();
    ASSERT_GE(args.size(), 4u) << c.caption;
    EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
              (std::vector<std::string>{c.caption, c.text, std::to_string(c.type)}));
    // The script is a private file of the call's own, gone once the box is.
    EXPECT_FALSE(std::filesystem::exists(args.front())) << args.front();
  }
}

TEST_F(StandInWish, FailingShellIsNoBox) {
  kxtest::set_env("KX_WISH_CODE", "1");
  EXPECT_FALSE(platform::message_box("text", "caption", WARNING_OK));
  EXPECT_FALSE(recorded().empty());  // it did run
}

TEST_F(StandInWish, NoShellOnPathIsNoBox) {
  kxtest::set_env("PATH", dir.path().c_str());
  EXPECT_FALSE(platform::message_box("text", "caption", WARNING_OK));
}

// The toolkit's real shell on the tests' X server: the box appears, and dismissing it with
// Return ends the call with success. Texts that would run as Tcl, or that wish would take as
// its own option ("-display" takes the next word as the display), are shown as they are.
TEST(RealWish, BoxAppearsAndIsDismissed) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the tests' X server";
  kxtest::set_env("PATH", plain_path().c_str());
  ASSERT_TRUE(platform::run_command({"xdotool", "version"}, 10).started) << "xdotool is missing";
  int n = 0;
  for (const std::string& text : {TRICKY_TEXT, std::string("-display")}) {
    const std::string caption = "kx box " + std::to_string(::getpid()) + "-" + std::to_string(++n);
    auto shown = std::async(std::launch::async, [&] { return platform::message_box(text, caption, WARNING_OK); });
    // Return is sent again until the box has gone: the first may come before its bindings exist.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool seen = false;
    while (shown.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      const auto found = platform::run_command({"xdotool", "search", "--name", "^" + caption + "$"}, 10);
      const auto id = found.out.substr(0, found.out.find('\n'));
      if (id.empty()) continue;
      seen = true;
      platform::run_command({"xdotool", "key", "--window", id, "Return"}, 10);
    }
    ASSERT_EQ(shown.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the box was never dismissed";
    EXPECT_TRUE(seen) << text;
    EXPECT_TRUE(shown.get()) << text;
  }
}

TEST(RealWish, NoDisplayIsNoBox) {
  kxtest::set_env("PATH", plain_path().c_str());
  kxtest::set_env("DISPLAY", nullptr);
  EXPECT_FALSE(platform::message_box("text", "caption", WARNING_OK));
}

}  // namespace

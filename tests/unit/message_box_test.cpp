#include "platform/message_box.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "support/wait.hpp"
#include "support/x_display.hpp"

namespace {

using namespace std::chrono_literals;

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

class StandInWish : public ::testing::Test {
 protected:
  void SetUp() override {
    env.use_stand_in_commands();
    env.set("KX_WISH_LOG", (dir / "wish.args").c_str());
    env.set("KX_WISH_CODE", nullptr);
    std::filesystem::create_directory(dir / "tmp");
    env.set("TMPDIR", (dir / "tmp").c_str());
  }
  std::vector<std::string> recorded() const { return split_nul(kxtest::read_file(dir / "wish.args")); }
  kxtest::TempDir dir{"kx-msgbox"};
  kxtest::ScopedEnv env;  // put back before `dir` goes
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
    // The shell could read the box's script from its first argument, and no file was made for it.
    EXPECT_NE(kxtest::read_file(dir / "wish.args.script").find("tk_messageBox"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  }
}

// While a box is up, a second show and a replacement reach that box as data, in order, and
// come back at once; with no box up, a replacement changes nothing.
TEST_F(StandInWish, ReplacementsReachTheBoxThatIsUp) {
  const auto dismissed = dir / "dismissed";
  env.set("KX_WISH_HOLD", dismissed.c_str());
  platform::MessageBox box;
  EXPECT_FALSE(box.replace("nothing", "up"));

  auto first = std::async(std::launch::async, [&] { return box.show("first", "Caption", WARNING_OK); });
  ASSERT_TRUE(kxtest::wait_until([&] { return std::filesystem::exists(dir / "wish.args"); }, 10s));
  auto told = [&] { return split_nul(kxtest::read_file(dir / "wish.args.updates")); };
  EXPECT_EQ(box.show("second\nline", "Other", WARNING_OK), platform::MessageBox::Outcome::replaced);
  EXPECT_TRUE(kxtest::wait_until([&] { return told() == std::vector<std::string>{"Other", "second\nline"}; }, 10s));
  EXPECT_TRUE(box.replace(TRICKY_TEXT, "-display"));
  EXPECT_TRUE(kxtest::wait_until(
      [&] {
        return told() == std::vector<std::string>{"Other", "second\nline", "-display", TRICKY_TEXT};
      },
      10s))
      << kxtest::read_file(dir / "wish.args.updates");
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the box is still up";

  kxtest::write_file(dismissed, "");
  ASSERT_EQ(first.wait_for(kxtest::scaled(10s)), std::future_status::ready);
  EXPECT_EQ(first.get(), platform::MessageBox::Outcome::dismissed);
  EXPECT_FALSE(box.replace("too late", "gone"));
  const auto args = recorded();
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"Caption", "first", std::to_string(WARNING_OK)}))
      << "the one box shown is the first";
}

TEST_F(StandInWish, FailingShellIsNoBox) {
  env.set("KX_WISH_CODE", "1");
  EXPECT_FALSE(platform::message_box("text", "caption", WARNING_OK));
  EXPECT_FALSE(recorded().empty());  // it did run
}

TEST_F(StandInWish, NoShellOnPathIsNoBox) {
  env.set("PATH", dir.path().c_str());
  EXPECT_FALSE(platform::message_box("text", "caption", WARNING_OK));
}

// The toolkit's window whose title is `caption`, or "".
std::string window_named(const std::string& caption) {
  const auto found = platform::run_command({"xdotool", "search", "--name", "^" + caption + "$"}, 10s);
  return found.out.substr(0, found.out.find('\n'));
}

// The toolkit's real shell on the tests' X server: the box appears, and dismissing it with
// Return ends the call with success. Texts that would run as Tcl, or that wish would take as
// its own option ("-display" takes the next word as the display), are shown as they are.
TEST(RealWish, BoxAppearsAndIsDismissed) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the tests' X server";
  kxtest::ScopedEnv env;
  env.use_machine_commands();
  ASSERT_TRUE(platform::run_command({"xdotool", "version"}, 10s).started) << "xdotool is missing";
  int n = 0;
  for (const std::string& text : {TRICKY_TEXT, std::string("-display")}) {
    const std::string caption = "kx box " + std::to_string(::getpid()) + "-" + std::to_string(++n);
    auto shown = std::async(std::launch::async, [&] { return platform::message_box(text, caption, WARNING_OK); });
    // Return is sent again until the box has gone: the first may come before its bindings exist.
    const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(std::chrono::seconds(60));
    bool seen = false;
    while (shown.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      const auto found = platform::run_command({"xdotool", "search", "--name", "^" + caption + "$"}, 10s);
      const auto id = found.out.substr(0, found.out.find('\n'));
      if (id.empty()) continue;
      seen = true;
      platform::run_command({"xdotool", "key", "--window", id, "Return"}, 10s);
    }
    ASSERT_EQ(shown.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the box was never dismissed";
    EXPECT_TRUE(seen) << text;
    EXPECT_TRUE(shown.get()) << text;
  }
}

// A caption and text handed to the box that is up become its title and message.
TEST(RealWish, ReplacementRetitlesTheBoxThatIsUp) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the tests' X server";
  kxtest::ScopedEnv env;
  env.use_machine_commands();
  ASSERT_TRUE(platform::run_command({"xdotool", "version"}, 10s).started) << "xdotool is missing";
  const std::string first = "kx box " + std::to_string(::getpid()) + " first";
  const std::string latest = "kx box " + std::to_string(::getpid()) + " latest";
  platform::MessageBox box;
  auto shown = std::async(std::launch::async, [&] { return box.show("the first text", first, WARNING_OK); });
  EXPECT_TRUE(kxtest::wait_until([&] { return !window_named(first).empty(); }, 30s)) << "the box never appeared";
  EXPECT_TRUE(box.replace(TRICKY_TEXT, latest));
  std::string id;
  EXPECT_TRUE(kxtest::wait_until([&] { return !(id = window_named(latest)).empty(); }, 30s))
      << "the box kept its first caption";
  // Return is sent again until the box has gone: the first may come before its bindings exist.
  const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(std::chrono::seconds(60));
  while (!id.empty() && shown.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    platform::run_command({"xdotool", "key", "--window", id, "Return"}, 10s);
  }
  if (shown.wait_for(0s) != std::future_status::ready) {
    // Not dismissed: end the box, so that the test ends.
    for (const auto& caption : {first, latest}) {
      const std::string left = window_named(caption);
      if (!left.empty()) platform::run_command({"xdotool", "windowkill", left}, 10s);
    }
  }
  ASSERT_EQ(shown.wait_for(kxtest::scaled(30s)), std::future_status::ready);
  EXPECT_EQ(shown.get(), platform::MessageBox::Outcome::dismissed);
}

struct Rect {
  int x, y, width, height;
  bool within(int screen_width, int screen_height) const {
    return x >= 0 && y >= 0 && x + width <= screen_width && y + height <= screen_height;
  }
};

std::ostream& operator<<(std::ostream& os, const std::optional<Rect>& r) {
  if (!r) return os << "no window";
  return os << r->width << "x" << r->height << "+" << r->x << "+" << r->y;
}

// Where the X server has the window: its size and its place on the screen.
std::optional<Rect> window_rect(const std::string& id) {
  const std::string info = platform::run_command({"xwininfo", "-id", id}, 10s).out;
  int values[4];
  const char* fields[] = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"};
  for (int i = 0; i < 4; ++i) {
    std::smatch m;
    if (!std::regex_search(info, m, std::regex(std::string(fields[i]) + R"(\s+(-?\d+))"))) return std::nullopt;
    values[i] = std::stoi(m[1]);
  }
  return Rect{values[0], values[1], values[2], values[3]};
}

// The box's button: the lowest of the windows inside it, below its icon and its text.
std::optional<Rect> lowest_window_inside(const std::string& id) {
  const std::string tree = platform::run_command({"xwininfo", "-tree", "-id", id}, 10s).out;
  const std::regex child(R"((\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+))");
  std::optional<Rect> lowest;
  for (std::sregex_iterator it(tree.begin(), tree.end(), child), end; it != end; ++it) {
    const Rect r{std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[1]), std::stoi((*it)[2])};
    if (!lowest || r.y > lowest->y) lowest = r;
  }
  return lowest;
}

// However long its text, the box lies within its screen, where no window manager keeps it, and
// a click on its button there dismisses it; a newer text that comes while it is up is fitted as
// well. A failed start's output of two thousand characters, as one line and as many. The box
// says, of each text it shows, whether it had to leave part of it out.
TEST(RealWish, BoxStaysWithinItsScreen) {
  kxtest::ScopedEnv env;
  env.use_machine_commands();
  ASSERT_TRUE(platform::run_command({"xdotool", "version"}, 10s).started) << "xdotool is missing";
  std::string words;
  while (words.size() < 2000) words += "the service did not start: exit status 1, see its log; ";
  words.resize(2000);
  std::string lines;
  for (int i = 1; lines.size() < 2000; ++i) lines += "line " + std::to_string(i) + " of the service's output\n";
  lines.resize(2000);
  struct Case {
    const char* name;
    const char* screen;
    int width, height;
    std::string text;
    std::optional<std::string> newer;  // handed to the box once it is up
    std::vector<bool> whole;           // what the box says of each text it shows: all of it, or not
  };
  const Case cases[] = {
      {"one long line", "1024x768x24", 1024, 768, words, {}, {true}},
      {"many lines", "1024x768x24", 1024, 768, lines, {}, {false}},
      {"one long line", "800x600x24", 800, 600, words, {}, {false}},
      {"many lines", "800x600x24", 800, 600, lines, {}, {false}},
      {"a newer text of many lines", "800x600x24", 800, 600, "a short text", lines, {true, false}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + c.screen);
    const std::string caption = "kx box " + std::to_string(::getpid()) + "-" + std::to_string(++n);
    const std::string newer_caption = caption + " newer";
    platform::MessageBox box;
    std::future<platform::MessageBox::Outcome> shown;
    // Goes before `shown`: a box still up ends with its X server.
    kxtest::detail::PrivateXServer server(c.screen);
    kxtest::ScopedEnv display;
    display.set("DISPLAY", server.display().c_str());

    std::vector<platform::MessageBox::Fitted> heard;
    shown = std::async(std::launch::async, [&] {
      return box.show(c.text, caption, WARNING_OK, 0, [&](const auto& fitted) { heard.push_back(fitted); });
    });
    std::string id;
    ASSERT_TRUE(kxtest::wait_until([&] { return !(id = window_named(caption)).empty(); }, 30s))
        << "the box never appeared";
    // The box takes a newer text in steps (its title, then the text, which it fits): it counts
    // once it is taller than the first text's box.
    int first_height = 0;
    if (c.newer) {
      std::optional<Rect> first;
      ASSERT_TRUE(kxtest::wait_until([&] { return (first = window_rect(id)).has_value(); }, 10s));
      first_height = first->height;
      EXPECT_TRUE(box.replace(*c.newer, newer_caption, 1));
      ASSERT_TRUE(kxtest::wait_until([&] { return !(id = window_named(newer_caption)).empty(); }, 30s));
    }
    // Read together, as the box's layout settles: its button moves with each step.
    std::optional<Rect> where, button;
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
          where = window_rect(id);
          button = lowest_window_inside(id);
          return where && button && where->height > first_height && where->within(c.width, c.height) &&
                 button->within(c.width, c.height);
        },
        10s))
        << "the box is at " << where << ", its button at " << button;
    ASSERT_TRUE(button);
    // Clicked again until the box has gone: the first may come before its bindings exist.
    const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(30s);
    while (shown.wait_for(300ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      platform::run_command({"xdotool", "mousemove", std::to_string(button->x + button->width / 2),
                             std::to_string(button->y + button->height / 2), "click", "1"},
                            10s);
    }
    ASSERT_EQ(shown.wait_for(0s), std::future_status::ready) << "a click on the button did not dismiss the box";
    EXPECT_EQ(shown.get(), platform::MessageBox::Outcome::dismissed);
    ASSERT_EQ(heard.size(), c.whole.size()) << "the box did not say what it shows";
    for (std::size_t i = 0; i < heard.size(); ++i) {
      EXPECT_EQ(heard[i].tag, i);
      EXPECT_EQ(heard[i].whole(), c.whole[i])
          << "text " << i << ": " << heard[i].lines_left_out << " lines left out from line " << heard[i].first_left_out
          << ", " << heard[i].chars_cut << " characters cut";
    }
  }
}

// The words of a process's command line; none once it has gone (a zombie has none either).
std::vector<std::string> command_line(const std::filesystem::path& proc_dir) {
  const int fd = ::open((proc_dir / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string content;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return split_nul(content);
}

// The processes whose command line holds `arg` as one of its words.
std::vector<pid_t> processes_with_argument(const std::string& arg) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& word : command_line(entry.path())) {
      if (word == arg) found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Wakes of a process's threads so far: each wait it ended, and each time it was put aside.
long wakes(pid_t pid) {
  long n = 0;
  std::error_code ec;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) n += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return n;
}

// A toolkit whose box has no message label of ours to fit: the box keeps its first text as
// that toolkit shows it, says so once, and takes no newer one; it waits for the operator without
// looking again and again for a label that never comes.
TEST(RealWish, BoxWithoutMessageLabelKeepsItsFirstText) {
  kxtest::TempDir dir("kx-msgbox-nolabel");
  // The toolkit's shell with a box of its own making, in place of the toolkit's.
  kxtest::write_file(dir / "wish", R"sh(#!/bin/sh
script=$1
shift
{
  cat <<'TCL'
proc tk_messageBox {args} {
  toplevel .__tk__messagebox
  wm title .__tk__messagebox [dict get $args -title]
  pack [ttk::button .__tk__messagebox.ok -text OK -command {set ::done 1}]
  bind .__tk__messagebox <Return> {set ::done 1}
  focus -force .__tk__messagebox.ok
  vwait ::done
  return ok
}
TCL
  cat "$script"
} > "$0.tcl"
exec "$(command -p -v wish)" "$0.tcl" "$@"
)sh");
  std::filesystem::permissions(dir / "wish", std::filesystem::perms(0755));
  kxtest::ScopedEnv env;
  env.use_machine_commands();
  env.set("PATH", (dir.path().string() + ":" + std::getenv("PATH")).c_str());
  ASSERT_TRUE(platform::run_command({"xdotool", "version"}, 10s).started) << "xdotool is missing";
  const std::string caption = "kx box " + std::to_string(::getpid()) + " no label";
  platform::MessageBox box;
  std::mutex mutex;
  std::vector<platform::MessageBox::Fitted> heard;
  std::future<platform::MessageBox::Outcome> shown;
  // A screen of its own, as the box takes the keyboard's focus. It goes before `shown`: a box
  // still up ends with its X server.
  kxtest::detail::PrivateXServer server("1024x768x24");
  env.set("DISPLAY", server.display().c_str());
  shown = std::async(std::launch::async, [&] {
    return box.show("the first text", caption, WARNING_OK, 7, [&](const auto& fitted) {
      std::lock_guard lock(mutex);
      heard.push_back(fitted);
    });
  });
  std::string id;
  ASSERT_TRUE(kxtest::wait_until([&] { return !(id = window_named(caption)).empty(); }, kxtest::scaled(30s)))
      << "the box never appeared";
  EXPECT_TRUE(box.replace("a newer text", caption + " newer", 8));
  const auto said = [&] {
    std::lock_guard lock(mutex);
    return heard;
  };
  EXPECT_TRUE(kxtest::wait_until([&] { return !said().empty(); }, kxtest::scaled(10s)));
  const auto pids = processes_with_argument(caption);
  ASSERT_EQ(pids.size(), 1u);
  std::this_thread::sleep_for(500ms);  // the newer text, and the window's first events, have come by now
  const long before = wakes(pids[0]);
  std::this_thread::sleep_for(2s);
  // Looking for the label every 50 ms would wake it forty times in those seconds.
  EXPECT_LT(wakes(pids[0]) - before, 20) << "the box keeps waking while it waits";
  EXPECT_TRUE(window_named(caption + " newer").empty()) << "the box took the newer text";

  const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(30s);
  while (shown.wait_for(300ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    platform::run_command({"xdotool", "key", "--window", id, "Return"}, 10s);
  }
  if (shown.wait_for(0s) != std::future_status::ready) platform::run_command({"xdotool", "windowkill", id}, 10s);
  ASSERT_EQ(shown.wait_for(kxtest::scaled(30s)), std::future_status::ready);
  EXPECT_EQ(shown.get(), platform::MessageBox::Outcome::dismissed);
  const auto all = said();
  ASSERT_EQ(all.size(), 1u) << "the box said it shows the newer text";
  EXPECT_EQ(all[0].tag, 7u);
  EXPECT_TRUE(all[0].whole());
}

bool window_shown(const std::string& caption) {
  return !platform::run_command({"xdotool", "search", "--name", "^" + caption + "$"}, 10s).out.empty();
}

struct Ending {
  const char* name;
  int signal;     // sent to the process that shows the box; 0 when it ends by itself
  void (*end)();  // how it ends by itself, on a thread of its own while the box is open
};

const Ending kEndings[] = {
    {"QuickExit", 0, [] { std::quick_exit(0); }},
    {"Exit", 0, [] { std::exit(0); }},
    {"Terminated", SIGTERM, nullptr},
    {"Killed", SIGKILL, nullptr},
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class RealWishEnding : public testing::TestWithParam<Ending> {};

// However the process that shows a box ends, the box goes with it and leaves no file behind.
TEST_P(RealWishEnding, BoxEndsWithTheProcessThatShowedIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the tests' X server";
  const Ending& how = GetParam();
  kxtest::ScopedEnv env;
  env.use_machine_commands();
  ASSERT_TRUE(platform::run_command({"xdotool", "version"}, 10s).started) << "xdotool is missing";
  kxtest::TempDir tmp("kx-msgbox-tmp");
  kxtest::ScopedEnv tmpdir;  // put back before `tmp` goes
  tmpdir.set("TMPDIR", tmp.path().c_str());
  const std::string caption = "kx box " + std::to_string(::getpid()) + " " + how.name;

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::fflush(nullptr);
  const pid_t shower = ::fork();
  ASSERT_GE(shower, 0);
  if (shower == 0) {
    ::close(go[1]);
    std::thread([&] {
      char byte;
      if (::read(go[0], &byte, 1) == 1 && how.end) how.end();
    }).detach();
    platform::message_box("the manager ends while this box is open", caption, WARNING_OK);
    ::_exit(5);  // the box must not have been dismissed
  }
  ::close(go[0]);

  const bool shown = kxtest::wait_until([&] { return window_shown(caption); }, 30s);
  if (how.signal != 0) ::kill(shower, how.signal);
  else EXPECT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  int status = 0;
  const bool reaped = ::waitpid(shower, &status, 0) == shower;
  const bool gone = kxtest::wait_until(
      [&] { return processes_with_argument(caption).empty() && !window_shown(caption); }, 30s);
  // A box left over would hold the test's output open, and the test would never be seen to end.
  for (const pid_t left : processes_with_argument(caption)) ::kill(left, SIGKILL);

  ASSERT_TRUE(shown) << "the box never appeared";
  ASSERT_TRUE(reaped);
  EXPECT_TRUE(how.signal != 0 ? WIFSIGNALED(status) : WIFEXITED(status)) << status;
  EXPECT_TRUE(gone) << "the box stayed after its process ended";
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a file was left in the temporary folder";
}

INSTANTIATE_TEST_SUITE_P(Ways, RealWishEnding, testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RealWish, NoDisplayIsNoBox) {
  kxtest::ScopedEnv env;
  env.use_machine_commands();
  env.set("DISPLAY", nullptr);
  EXPECT_FALSE(platform::message_box("text", "caption", WARNING_OK));
}

}  // namespace

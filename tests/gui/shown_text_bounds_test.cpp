// What the window shows of a text that the server or a command handed over: the report views
// cut each long line and keep at most their bound of characters in whole lines from the end
// they show; the status bar and the message boxes show a message's worth of characters.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gui/action_support.hpp"
#include "gui/window/app_window.hpp"
#include "gui/window/text_view_bounds.hpp"
#include "gui/window_support.hpp"
#include "support/text_lines.hpp"

namespace {

using gui::ServerManagerWindow;
using gui::Snapshot;

std::size_t characters(const std::string& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

using kxtest::lines_of;

std::string characters_not_shown(std::size_t n) { return "… (" + std::to_string(n) + " characters not shown)"; }
std::string lines_not_shown(std::size_t n) { return "… (" + std::to_string(n) + " lines not shown)"; }

// A failure that printed megabytes would bury the difference: size, first and last line.
std::string sketch(const std::string& text) {
  const std::string first = text.substr(0, text.find('\n'));
  const std::size_t nl = text.rfind('\n');
  const std::string last = nl == std::string::npos ? text : text.substr(nl + 1);
  return std::to_string(text.size()) + " bytes, first \"" + first.substr(0, 60) + "\", last \"" + last.substr(0, 60) +
         "\"";
}

// Each text is shown once with a marker in place of what the peer or command handed over, which
// tells the report's own text around it; then with one huge line and with a huge text of many
// lines in its place.
TEST(ShownTexts, HugeLinesAndHugeTextsFromPeersAndCommandsAreShownWithinTheirBounds) {
  kxtest::WindowEnv env;
  ServerManagerWindow w(gui::WindowOptions{.start_minimized = true});
  kxtest::StatusLog status_log(w);
  kxtest::RecordedDialogs boxes;
  boxes.install(w);
  constexpr std::size_t kLine = gui::detail::VIEW_MAX_LINE_CHARS;
  constexpr std::size_t kMax = gui::detail::VIEW_MAX_CHARS;
  constexpr std::size_t kMessage = gui::detail::MESSAGE_MAX_CHARS;

  // One value as long as one a server sent, under the HTTP body cap.
  const std::string huge_line(262'000, 'x');
  // Lines of 99 characters, 100 with their line feed: the view's bound holds kMax / 100 of them
  // and half as many again are left out.
  const std::size_t many = kMax / 100 * 3 / 2;
  std::string huge_text;
  for (std::size_t i = 0; i < many; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(99, 'y');
    huge_text += (i ? "\n" : "") + line;
  }
  const std::vector<std::string> huge_lines = lines_of(huge_text);
  auto first_lines = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += huge_lines[i] + "\n";
    return out;
  };
  auto last_lines = [&](std::size_t n) {
    return kxtest::join(std::vector<std::string>(huge_lines.end() - static_cast<std::ptrdiff_t>(n), huge_lines.end()));
  };

  // The action's message goes to the status bar and, as it failed, into a warning box.
  auto run_failing_action = [&](const std::string& message) {
    const std::size_t from = status_log.texts.size();
    boxes.boxes.clear();
    probe(w)._run_action([message] { return server_backend::ActionResult{false, message}; }, "Start");
    EXPECT_TRUE(kxtest::pump_until(w, [&] { return status_log.has("Start: ", from) && !boxes.boxes.empty(); }));
    return from;
  };
  std::size_t action_from = 0;

  enum class Bound { view_first, view_last, message };
  struct Text {
    const char* name;
    std::function<void(const std::string&)> show;
    std::function<std::string()> read;
    Bound bound;
  };
  const std::vector<Text> texts{
      {"diagnostics", [&](const std::string& t) { probe(w)._show_diag(lines_of(t)); },
       [&] { return kxtest::text_of(w, probe(w).diag_text); }, Bound::view_first},
      {"docker status", [&](const std::string& t) { probe(w)._show_docker_status(lines_of(t)); },
       [&] { return kxtest::text_of(w, probe(w).docker_status_text); }, Bound::view_first},
      {"docker log", [&](const std::string& t) { probe(w)._show_docker_logs(t); },
       [&] { return kxtest::text_of(w, probe(w).docker_log_text); }, Bound::view_last},
      {"server details",
       [&](const std::string& t) {
         probe(w)._render_perf(
             Snapshot{.api = gui::TextMapping{{"source", "api"}, {"build", t}}, .at = gui::LocalDateTime::now()});
       },
       [&] { return kxtest::text_of(w, probe(w).perf_text); }, Bound::view_first},
      // The detail of an automatic restart holds the restart command's message.
      {"status report",
       [&](const std::string& t) { probe(w)._render_status(Snapshot{.status = "Stopped", .auto_restart = t}); },
       [&] { return kxtest::text_of(w, probe(w).status_text); }, Bound::view_first},
      {"status bar", [&](const std::string& t) { action_from = run_failing_action(t); },
       [&] { return status_log.find("Start: ", action_from); }, Bound::message},
      {"warning box", [&](const std::string& t) { run_failing_action(t); },
       [&] { return boxes.boxes.empty() ? std::string() : boxes.boxes.back().text; }, Bound::message},
  };

  const std::string marker = "<from the peer>";
  for (const auto& t : texts) {
    SCOPED_TRACE(t.name);
    t.show(marker);
    const std::string frame = t.read();
    const std::size_t at = frame.find(marker);
    ASSERT_NE(at, std::string::npos) << frame;
    const std::string head = frame.substr(0, at);
    const std::string tail = frame.substr(at + marker.size());
    ASSERT_TRUE(tail.empty() || tail.front() == '\n') << "the peer's text ends its line";
    const std::size_t tail_lines = static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n'));
    // The report's own text before the peer's on the same line.
    const std::size_t line_head = characters(
        head.substr(head.rfind('\n') == std::string::npos ? 0 : head.rfind('\n') + 1));

    std::string want_line, want_text;
    switch (t.bound) {
      case Bound::view_first:
      case Bound::view_last:
        want_line = head + huge_line.substr(0, kLine - line_head) +
                    characters_not_shown(line_head + huge_line.size() - kLine) + tail;
        if (t.bound == Bound::view_first) {
          // Payload line i ends, line feed included, at characters(head) + 100 i.
          const std::size_t fit = (kMax - characters(head)) / 100;
          want_text = head + first_lines(fit) + lines_not_shown(many - fit + tail_lines);
        } else {
          ASSERT_TRUE(head.empty() && tail.empty()) << "a log view shows the text alone";
          want_text = lines_not_shown(many - kMax / 100) + "\n" + last_lines(kMax / 100);
        }
        break;
      case Bound::message: {
        auto first_characters = [&](const std::string& payload) {
          const std::size_t total = characters(head) + payload.size() + characters(tail);
          return head + payload.substr(0, kMessage - characters(head)) + characters_not_shown(total - kMessage);
        };
        want_line = first_characters(huge_line);
        want_text = first_characters(huge_text);
        break;
      }
    }

    t.show(huge_line);
    const std::string line_shown = t.read();
    EXPECT_TRUE(line_shown == want_line) << "got " << sketch(line_shown) << "; want " << sketch(want_line);
    t.show(huge_text);
    const std::string text_shown = t.read();
    EXPECT_TRUE(text_shown == want_text) << "got " << sketch(text_shown) << "; want " << sketch(want_text);
  }
}

}  // namespace

// The DIAGNOSTICS and DOCKER tabs against a real test server and the stand-in Docker client.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "gui/window/app_window.hpp"
#include "gui/window_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_server.hpp"
#include "support/text_lines.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using gui::ServerManagerWindow;

// Switches tabs through the window's own interpreter rather than by calling a window method, so
// the tests see whatever the tab change itself sets off once the event loop runs.
void select_tab(ServerManagerWindow& w, const std::string& tab) { probe(w).root.call({probe(w)._nb, "select", tab}); }

// Tk's invoke runs the button's command as a click would; the path is a tab's path plus a child
// name, e.g. the diagnostics tab's path followed by ".buttons.run".
void press(ServerManagerWindow& w, const std::string& button) { probe(w).root.call({button, "invoke"}); }

// Returns the text after the last line feed, or the whole text when there is none: "a\nb" gives
// "b", and a text ending in a line feed gives "".
std::string last_line(const std::string& text) {
  const auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

using kxtest::lines_of;

// Matches whole lines only, so a section heading that appears inside a longer line does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs the report through the button; answers its lines once it has replaced the placeholder.
std::vector<std::string> run_diagnostics(ServerManagerWindow& w) {
  // Seeds a known text so the check below shows that pressing the button replaced it at once with
  // the running notice, before any event is pumped.
  probe(w)._replace_text(probe(w).diag_text, "old report");
  press(w, probe(w)._tab_diag + ".buttons.run");
  // Checked before the event loop runs, so this notice must come from the press itself and not
  // from the finished report.
  EXPECT_EQ(kxtest::text_of(w, probe(w).diag_text), "Running diagnostics…");
  // The wait pumps events for up to 60 s, and the report counts as done as soon as any text other
  // than the notice is shown.
  EXPECT_TRUE(kxtest::pump_until(
      w, [&] { return kxtest::text_of(w, probe(w).diag_text) != "Running diagnostics…"; }, 60s));
  return lines_of(kxtest::text_of(w, probe(w).diag_text));
}

// The test server listens on the port the window's environment expects; the canned replies for
// system-info and network-discovery let those report sections appear.
TEST(DiagnosticsTab, HealthyServer) {
  kxtest::WindowEnv env;
  kxtest::TestServerOptions opts;
  opts.port = env.port;
  kxtest::TestServer server(opts);
  server.set_reply("system-info", R"({"platform": "linux", "uptime_seconds": 12})");
  server.set_reply("network-discovery", R"({"lan_ip": "10.1.2.3"})");
  ServerManagerWindow w;
  const auto lines = run_diagnostics(w);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "=== Kestrix diagnostics ===");
  // The health URL comes from the window's own configuration, so the whole line can be compared
  // exactly.
  EXPECT_EQ(lines[1], "Health " + probe(w).cfg.health_url + ": OK");
  // The hub and settings URLs are not known here, so only each line's first word and its ": OK"
  // ending are checked.
  EXPECT_TRUE(lines[2].starts_with("Hub ") && lines[2].ends_with(": OK")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("Settings ") && lines[3].ends_with(": OK")) << lines[3];
  for (const char* section : {"Port listeners:", "Network discovery:", "System info:"}) {
    EXPECT_TRUE(has_line(lines, section)) << section;
  }
  // The report must not end in a line feed, which would leave an empty last line.
  EXPECT_EQ(lines.back().empty(), false) << "no line feed after the last line";
  // The first fraction from yview is 0.0 only when the top of the text is in view.
  EXPECT_EQ(probe(w).root.call({probe(w).diag_text, "yview"}).to_list().at(0).to_double(), 0.0)
      << "the view shows the beginning";
}

// No server runs here: the health line ends in some error text, and the sections that need server
// replies are left out.
TEST(DiagnosticsTab, StoppedServer) {
  kxtest::WindowEnv env;
  // A summary file in the logs folder makes the report end by naming its path.
  kxtest::write_file(env.logs / "post-install-summary.txt", "installed\n");
  ServerManagerWindow w;
  const auto lines = run_diagnostics(w);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "=== Kestrix diagnostics ===");
  EXPECT_TRUE(lines[1].starts_with("Health " + probe(w).cfg.health_url + ": ")) << lines[1];
  EXPECT_NE(lines[1], "Health " + probe(w).cfg.health_url + ": OK");
  EXPECT_FALSE(has_line(lines, "Network discovery:"));
  EXPECT_FALSE(has_line(lines, "System info:"));
  EXPECT_EQ(lines.back(), "Post-install summary: " + (env.logs / "post-install-summary.txt").string());
}

TEST(DockerTab, WithoutComposeFileBothTextsExplainAtTheFirstVisit) {
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  // Pumping first shows that starting the window alone fills neither Docker text.
  kxtest::pump_for(w, 300ms);
  EXPECT_EQ(kxtest::text_of(w, probe(w).docker_status_text), "") << "nothing is asked before the tab is opened";
  EXPECT_EQ(kxtest::text_of(w, probe(w).docker_log_text), "");

  select_tab(w, probe(w)._tab_docker);
  ASSERT_TRUE(kxtest::pump_until(w, [&] {
    return !kxtest::text_of(w, probe(w).docker_status_text).empty() &&
           !kxtest::text_of(w, probe(w).docker_log_text).empty();
  }));
  const std::string status = kxtest::text_of(w, probe(w).docker_status_text);
  EXPECT_TRUE(status.starts_with("=== Docker deployment ===\n")) << status;
  // With no compose file, the status ends by saying so, while the log text holds a single
  // explaining sentence.
  EXPECT_EQ(last_line(status), "docker-compose.yml: not found near install (native Windows install expected)");
  EXPECT_EQ(kxtest::text_of(w, probe(w).docker_log_text), "Docker Compose not configured for this install.");
}

std::string numbered_lines(const std::string& tag, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += tag + " line " + std::to_string(i) + "\n";
  return out;
}

TEST(DockerTab, FirstVisitRefreshesOnceThenOnlyOnRequest) {
  kxtest::WindowEnv env;  // puts the stand-in client first on PATH
  kxtest::write_file(env.install / "docker-compose.yml", "services: {}\n");
  // 120 lines are more than the log view can show, so where the view is scrolled to can be
  // checked.
  env.vars.set("KX_DOCKER_STDOUT", numbered_lines("first", 120).c_str());
  ServerManagerWindow w;
  auto status = [&] { return kxtest::text_of(w, probe(w).docker_status_text); };
  auto logs = [&] { return kxtest::text_of(w, probe(w).docker_log_text); };

  select_tab(w, probe(w)._tab_docker);
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return !logs().empty(); }));
  EXPECT_NE(status().find("Compose file: " + (env.install / "docker-compose.yml").string()), std::string::npos)
      << status();
  // The status also carries the client's output, down to its last line.
  EXPECT_NE(status().find("first line 120"), std::string::npos) << status();
  EXPECT_TRUE(logs().starts_with("first line 1\n")) << logs();
  // The final line feed of the client output is not shown in the log view.
  EXPECT_TRUE(logs().ends_with("first line 120")) << logs();
  kxtest::pump_for(w, 100ms);
  // Tk's yview gives the first and last visible fractions: a last of 1.0 means the end is in view,
  // and a first above 0.0 means the text is taller than the view.
  const auto view = probe(w).root.call({probe(w).docker_log_text, "yview"}).to_list();
  EXPECT_EQ(view.at(1).to_double(), 1.0) << "the log view shows its end";
  EXPECT_GT(view.at(0).to_double(), 0.0);

  // Leaving and opening the tab again asks nothing.
  env.vars.set("KX_DOCKER_STDOUT", "second\n");
  select_tab(w, probe(w)._tab_status);
  kxtest::pump_for(w, 100ms);
  select_tab(w, probe(w)._tab_docker);
  // A full second gives any refresh time to finish, so an unchanged log shows that none ran.
  kxtest::pump_for(w, 1s);
  EXPECT_TRUE(logs().ends_with("first line 120"));

  // "Tail compose logs" replaces the log text only.
  probe(w)._replace_text(probe(w).docker_status_text, "typed by the operator");
  press(w, probe(w)._tab_docker + ".buttons.tail");
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return logs() == "second"; }));
  // The extra pumping gives a late status update time to arrive before the status is checked.
  kxtest::pump_for(w, 300ms);
  EXPECT_EQ(status(), "typed by the operator");

  // "Refresh" asks for both again.
  env.vars.set("KX_DOCKER_STDOUT", "third\n");
  press(w, probe(w)._tab_docker + ".buttons.refresh");
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return logs() == "third"; }));
  EXPECT_NE(status().find("third"), std::string::npos) << status();
  EXPECT_TRUE(status().starts_with("=== Docker deployment ===")) << status();
}

// A status output that the command runner cut is longer than the view's bound: the view shows
// its beginning, and still the runner's note that the output was cut.
TEST(DockerTab, StatusOfACutOutputShowsItsBeginningAndTheNoteOfTheCut) {
  kxtest::WindowEnv env;
  kxtest::write_file(env.install / "docker-compose.yml", "services: {}\n");
  // With 5,000,000 bytes printed and 4 MiB (4,194,304 bytes) kept, the runner's note should report
  // 805,696 bytes not kept.
  constexpr std::size_t kFlood = 5'000'000;
  kxtest::ScopedEnv docker;
  docker.set("KX_DOCKER_FLOOD", std::to_string(kFlood).c_str());
  docker.set("KX_DOCKER_STDOUT", nullptr);
  // The window starts minimized and the Docker tab is never selected, so the refresh is started by
  // calling it directly.
  ServerManagerWindow w(gui::WindowOptions{.start_minimized = true});
  auto status = [&] { return kxtest::text_of(w, probe(w).docker_status_text); };

  probe(w)._refresh_docker_async();
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return !status().empty(); }, 60s));
  const std::vector<std::string> lines = lines_of(status());
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "=== Docker deployment ===");
  EXPECT_EQ(lines[4], "kestrix-1  | a line of the log");
  // The second-to-last line is the view's own note on the lines beyond its bound; the last line is
  // the runner's note on the bytes it dropped.
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], std::regex("… \\([0-9]+ lines not shown\\)")))
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "… (output cut after its first 4 MiB; " + std::to_string(kFlood - (std::size_t{4} << 20)) +
                              " more bytes not kept)");
}

}  // namespace

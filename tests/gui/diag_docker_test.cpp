// The DIAGNOSTICS and DOCKER tabs against a real test server and the stand-in Docker client.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gui/window/app_window.hpp"
#include "gui/window/text_view_bounds.hpp"
#include "gui/window_support.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using gui::ServerManagerWindow;

void select_tab(ServerManagerWindow& w, const std::string& tab) { probe(w).root.call({probe(w)._nb, "select", tab}); }

void press(ServerManagerWindow& w, const std::string& button) { probe(w).root.call({button, "invoke"}); }

std::string last_line(const std::string& text) {
  const auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs the report through the button; answers its lines once it has replaced the placeholder.
std::vector<std::string> run_diagnostics(ServerManagerWindow& w) {
  probe(w)._replace_text(probe(w).diag_text, "old report");
  press(w, probe(w)._tab_diag + ".buttons.run");
  EXPECT_EQ(kxtest::text_of(w, probe(w).diag_text), "Running diagnostics…");
  EXPECT_TRUE(kxtest::pump_until(
      w, [&] { return kxtest::text_of(w, probe(w).diag_text) != "Running diagnostics…"; }, 60s));
  return lines_of(kxtest::text_of(w, probe(w).diag_text));
}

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
  EXPECT_EQ(lines[1], "Health " + probe(w).cfg.health_url + ": OK");
  EXPECT_TRUE(lines[2].starts_with("Hub ") && lines[2].ends_with(": OK")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("Settings ") && lines[3].ends_with(": OK")) << lines[3];
  for (const char* section : {"Port listeners:", "Network discovery:", "System info:"}) {
    EXPECT_TRUE(has_line(lines, section)) << section;
  }
  EXPECT_EQ(lines.back().empty(), false) << "no line feed after the last line";
  EXPECT_EQ(probe(w).root.call({probe(w).diag_text, "yview"}).to_list().at(0).to_double(), 0.0)
      << "the view shows the beginning";
}

TEST(DiagnosticsTab, StoppedServer) {
  kxtest::WindowEnv env;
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
  kxtest::set_env("KX_DOCKER_STDOUT", numbered_lines("first", 120).c_str());
  ServerManagerWindow w;
  auto status = [&] { return kxtest::text_of(w, probe(w).docker_status_text); };
  auto logs = [&] { return kxtest::text_of(w, probe(w).docker_log_text); };

  select_tab(w, probe(w)._tab_docker);
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return !logs().empty(); }));
  EXPECT_NE(status().find("Compose file: " + (env.install / "docker-compose.yml").string()), std::string::npos)
      << status();
  EXPECT_NE(status().find("first line 120"), std::string::npos) << status();
  EXPECT_TRUE(logs().starts_with("first line 1\n")) << logs();
  EXPECT_TRUE(logs().ends_with("first line 120")) << logs();
  kxtest::pump_for(w, 100ms);
  const auto view = probe(w).root.call({probe(w).docker_log_text, "yview"}).to_list();
  EXPECT_EQ(view.at(1).to_double(), 1.0) << "the log view shows its end";
  EXPECT_GT(view.at(0).to_double(), 0.0);

  // Leaving and opening the tab again asks nothing.
  kxtest::set_env("KX_DOCKER_STDOUT", "second\n");
  select_tab(w, probe(w)._tab_status);
  kxtest::pump_for(w, 100ms);
  select_tab(w, probe(w)._tab_docker);
  kxtest::pump_for(w, 1s);
  EXPECT_TRUE(logs().ends_with("first line 120"));

  // "Tail compose logs" replaces the log text only.
  probe(w)._replace_text(probe(w).docker_status_text, "typed by the operator");
  press(w, probe(w)._tab_docker + ".buttons.tail");
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return logs() == "second"; }));
  kxtest::pump_for(w, 300ms);
  EXPECT_EQ(status(), "typed by the operator");

  // "Refresh" asks for both again.
  kxtest::set_env("KX_DOCKER_STDOUT", "third\n");
  press(w, probe(w)._tab_docker + ".buttons.refresh");
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return logs() == "third"; }));
  EXPECT_NE(status().find("third"), std::string::npos) << status();
  EXPECT_TRUE(status().starts_with("=== Docker deployment ===")) << status();
}

// Whatever a command or the server hands over, a report view shows each long line cut, as the
// LOGS view does, and at most its bound of characters in whole lines from the end it shows: the
// beginning of a report, the end of the compose log.
TEST(ReportViews, LongLinesAreCutAndLongTextsKeepWholeLinesFromTheEndShown) {
  kxtest::WindowEnv env;
  ServerManagerWindow w(gui::WindowOptions{.start_minimized = true});
  constexpr std::size_t kLine = gui::detail::VIEW_MAX_LINE_CHARS;
  constexpr std::size_t kMax = gui::detail::VIEW_MAX_CHARS;

  const std::vector<std::string> long_line{"=== head ===", std::string(100'000, 'x'), "tail"};
  const std::string long_line_shown = "=== head ===\n" + std::string(kLine, 'x') + "… (" +
                                      std::to_string(100'000 - kLine) + " characters not shown)\ntail";
  // Lines of 3,999 characters: each takes 4,000 with its line feed, so the bound holds exactly
  // kMax / 4,000 of them, and half as many again are left out.
  const std::size_t fit = kMax / 4000;
  std::vector<std::string> many;
  for (std::size_t i = 0; i < fit * 3 / 2; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(3999, 'y');
    many.push_back(std::move(line));
  }
  const std::string note = "… (" + std::to_string(fit / 2) + " lines not shown)";
  auto joined = [&](std::size_t from, std::size_t to) {
    return kxtest::join(std::vector<std::string>(many.begin() + static_cast<std::ptrdiff_t>(from),
                                                 many.begin() + static_cast<std::ptrdiff_t>(to)));
  };
  const std::string first_fit = joined(0, fit) + "\n" + note;
  const std::string last_fit = note + "\n" + joined(many.size() - fit, many.size());

  struct View {
    const char* name;
    const std::string& widget;
    std::function<void(const std::vector<std::string>&)> show;
    bool shows_end;
  };
  const std::vector<View> views{
      {"diagnostics", probe(w).diag_text, [&](const auto& lines) { probe(w)._show_diag(lines); }, false},
      {"docker status", probe(w).docker_status_text, [&](const auto& lines) { probe(w)._show_docker_status(lines); },
       false},
      {"docker log", probe(w).docker_log_text,
       [&](const auto& lines) { probe(w)._show_docker_logs(kxtest::join(lines)); }, true},
  };
  // A failure that printed megabytes would bury the difference: size, first and last line.
  auto sketch = [](const std::string& text) {
    const std::string first = text.substr(0, text.find('\n'));
    const std::size_t nl = text.rfind('\n');
    const std::string last = nl == std::string::npos ? text : text.substr(nl + 1);
    return std::to_string(text.size()) + " bytes, first \"" + first.substr(0, 40) + "\", last \"" + last.substr(0, 40) +
           "\"";
  };
  for (const auto& v : views) {
    v.show(long_line);
    const std::string cut = kxtest::text_of(w, v.widget);
    EXPECT_TRUE(cut == long_line_shown) << v.name << ": " << sketch(cut);

    v.show(many);
    const std::string kept = kxtest::text_of(w, v.widget);
    const std::string& want = v.shows_end ? last_fit : first_fit;
    EXPECT_TRUE(kept == want) << v.name << ": got " << sketch(kept) << "; want " << sketch(want);
  }
}

}  // namespace

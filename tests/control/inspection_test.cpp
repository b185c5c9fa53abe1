/*
 * Tests the read-only inspection side of the server backend: uptime text, machine-wide figures
 * from system_metrics, per-process figures from process_metrics, and the line report of
 * run_diagnostics. Machine tests point the process table at a temporary folder through
 * platform::set_proc_root and then set it back to "/proc". Tests that start a server use the
 * ServerInstall fixture and its cfg. The Diagnostics fixture drops the rows that depend on the
 * machine, and its tests aim the health URLs at a TestServer or HostilePeer and compare the lines
 * exactly.
 */
#include <regex>

#include "control_fixture.hpp"
#include "platform/proc_stats.hpp"
#include "support/hostile_peer.hpp"
#include "support/own_process.hpp"

using namespace server_backend;
namespace fs = std::filesystem;

namespace {

// Whole seconds only, and hours never roll into days: 3725.9 s is 3600 + 120 + 5.9, so "1h 2m 5s",
// and 90061 s is 25·3600 + 60 + 1. Negative ages and ages under one second both give zeros.
TEST(Metrics, UptimeFormat) {
  const std::vector<std::pair<double, std::string>> cases = {
      {3725.9, "1h 2m 5s"}, {90061, "25h 1m 1s"}, {-12, "0h 0m 0s"}, {0.4, "0h 0m 0s"}, {59, "0h 0m 59s"}};
  for (const auto& [age, want] : cases)
    EXPECT_EQ(detail::format_uptime(std::chrono::duration<double>(age)), want) << age;
}

TEST(Metrics, MachineFigures) {
  const TextMapping m = system_metrics();
  // When the count is wrong, the first value is printed, because a failed reading comes back as a
  // single entry that carries the error text.
  ASSERT_EQ(m.size(), 5u) << (m.empty() ? "" : m[0].second);
  const std::vector<std::pair<std::string, std::regex>> want = {
      {"cpu_percent", std::regex(R"(\d{1,3}\.\d%)")},   {"memory", std::regex(R"(\d{1,3}\.\d% used \(\d+ MB free\))")},
      {"memory_percent", std::regex(R"(\d{1,3}\.\d)")}, {"disk", std::regex(R"(\d{1,3}\.\d% used \(\d+ GB free\))")},
      {"disk_percent", std::regex(R"(\d{1,3}\.\d)")},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(m[i].first, want[i].first);
    EXPECT_TRUE(std::regex_match(m[i].second, want[i].second)) << m[i].first << ": " << m[i].second;
  }
  // The memory line must begin with the memory_percent value plus "%", so both entries come from
  // the same reading.
  EXPECT_EQ(m[1].second.substr(0, m[2].second.size() + 1), m[2].second + "%");
}

TEST(Metrics, FiguresFromAPreparedTable) {
  // The first reading of the process is the one that answers the average since the start.
  if (kxtest::rerun_in_own_process()) return;
  kxtest::TempDir table;
  // The cpu counters add up to 1000, and the busy ones (user 100 + system 100) come to 200, so the
  // first reading, averaged since the start, is 200/1000 = 20.0%.
  kxtest::write_file(table / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\nbtime 1700000000\n");
  // 1000 of 2000 kB available gives 50.0% used.
  kxtest::write_file(table / "meminfo", "MemTotal:       2000 kB\nMemAvailable:   1000 kB\n");
  platform::set_proc_root(table.path());
  const TextMapping first = system_metrics();
  ASSERT_EQ(first.size(), 5u) << first[0].second;
  EXPECT_EQ(first[0].second, "20.0%");
  // 1,024,000 bytes free is less than one whole MB; a whole percentage keeps its decimal.
  EXPECT_EQ(first[1].second, "50.0% used (0 MB free)");
  EXPECT_EQ(first[2].second, "50.0");
  EXPECT_EQ(system_metrics()[0].second, "0.0%") << "no time has passed since the previous reading";
  platform::set_proc_root("/proc");
}

class ServerMetrics : public kxtest::ServerInstall {};

// An empty folder as process table: the machine figures collapse to one "error" entry, while the
// started child is still known by its handle.
TEST_F(ServerMetrics, WithoutTheProcessTableOnlyAnError) {
  ASSERT_TRUE(start_service(backend()).ok);
  kxtest::TempDir empty;
  platform::set_proc_root(empty.path());
  const TextMapping sys = system_metrics();
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0].first, "error");
  const TextMapping proc = process_metrics(cfg);
  ASSERT_EQ(proc.size(), 1u) << "our own child is still found, but cannot be read";
  EXPECT_EQ(proc[0].first, "error");
  platform::set_proc_root("/proc");
}

TEST_F(ServerMetrics, ProcessFigures) {
  // With no server started, the answer is a single status entry, not five figures.
  EXPECT_EQ(process_metrics(cfg), (TextMapping{{"status", "Server process not found"}}));
  ASSERT_TRUE(start_service(backend()).ok);
  const int pid = detail::PROCESS->pid();
  const TextMapping first = process_metrics(cfg);
  ASSERT_EQ(first.size(), 5u) << first[0].second;
  EXPECT_EQ(first[0], (std::pair<std::string, std::string>{"pid", std::to_string(pid)}));
  EXPECT_EQ(first[1], (std::pair<std::string, std::string>{"cpu", "0.0%"})) << "nothing to compare with yet";
  EXPECT_EQ(first[2].first, "memory");
  EXPECT_TRUE(std::regex_match(first[2].second, std::regex(R"(\d+ MB RSS)"))) << first[2].second;
  EXPECT_EQ(first[3].first, "threads");
  EXPECT_GE(std::stoi(first[3].second), 1);
  EXPECT_EQ(first[4], (std::pair<std::string, std::string>{"uptime", "0h 0m 0s"}));
  const TextMapping second = process_metrics(cfg);
  // The second call has the first as its earlier sample, so cpu is now a computed percentage.
  EXPECT_TRUE(std::regex_match(second[1].second, std::regex(R"(\d+\.\d%)")));
}

class Diagnostics : public kxtest::ServerInstall {
 protected:
  // The report without rows for the always-watched ports 80, 443 and 8080, where programs of
  // the machine outside this test may listen (a section left empty goes too).
  std::vector<std::string> report() {
    std::vector<std::string> lines = run_diagnostics(cfg);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // rfind(prefix, 0) == 0 tests for a prefix; the two spaces after the port keep ":80" from
      // also matching ":8080" or ":8000".
      if (l.rfind("  :80  ", 0) == 0 || l.rfind("  :443  ", 0) == 0 || l.rfind("  :8080  ", 0) == 0) continue;
      out.push_back(l);
    }
    // Starts at 1 so that i - 1 is valid. When "Port listeners:" is last, or is followed by a line
    // that is not a listener row, the header and the blank line before it are erased; e.g. "",
    // "Port listeners:", "", "Network discovery:" loses its first two lines.
    for (std::size_t i = 1; i < out.size(); ++i) {
      const bool empty_section = out[i] == "Port listeners:" &&
                                 (i + 1 == out.size() || out[i + 1].rfind("  :", 0) != 0);
      if (empty_section) {
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(i) - 1, out.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        break;
      }
    }
    return out;
  }
};

TEST_F(Diagnostics, StoppedServer) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> lines = report();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "=== Kestrix diagnostics ===");
  // When the health check fails, the URL appears twice, because the error text itself begins with
  // the URL.
  EXPECT_EQ(lines[1].rfind("Health " + cfg.health_url + ": " + cfg.health_url + ": ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("Hub " + base + "/: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("Settings " + base + "/settings.html: ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[2].find(": OK"), std::string::npos);

  // A folder of that name, or the file elsewhere, is no summary.
  fs::create_directories(cfg.logs_dir / "post-install-summary.txt");
  kxtest::write_file(cfg.data_root / "post-install-summary.txt", "done");
  EXPECT_EQ(report().size(), 4u);
  fs::remove(cfg.logs_dir / "post-install-summary.txt");
  kxtest::write_file(cfg.logs_dir / "post-install-summary.txt", "done");
  // A regular file in the logs folder adds a blank line and a line naming its path.
  const std::vector<std::string> with_summary = report();
  ASSERT_EQ(with_summary.size(), 6u);
  EXPECT_EQ(with_summary[4], "");
  EXPECT_EQ(with_summary[5], "Post-install summary: " + (cfg.logs_dir / "post-install-summary.txt").string());
}

TEST_F(Diagnostics, HealthyServer) {
  kxtest::TestServer srv;
  srv.set_reply("network-discovery", R"({"lan_ip": "10.1.2.3", "mdns": true})");
  srv.set_reply("system-info", R"({"docker": false, "extra": 1, "platform": "linux", "uptime_seconds": 12})");
  cfg.health_url = srv.url("/health");
  cfg.health_urls = {cfg.health_url};
  // JSON booleans print as True/False, and system info keeps the order uptime_seconds, platform,
  // docker whatever the JSON order; the unknown key "extra" is dropped.
  const std::vector<std::string> want = {
      "=== Kestrix diagnostics ===",
      "Health " + srv.url("/health") + ": OK",
      "Hub " + srv.url("/") + ": OK",
      "Settings " + srv.url("/settings.html") + ": OK",
      "",
      "Port listeners:",
      "  :" + std::to_string(srv.port()) + "  PID " + std::to_string(srv.pid()) + "  Kestrix  [Kestrix]",
      "",
      "Network discovery:",
      "  lan_ip: 10.1.2.3",
      "  mdns: True",
      "",
      "System info:",
      "  uptime_seconds: 12",
      "  platform: linux",
      "  docker: False"};
  EXPECT_EQ(report(), want);

  srv.set_reply("system-info", R"({"other": 1})");
  srv.set_reply("network-discovery", "{}");
  const std::vector<std::string> lines = report();
  // With only unknown keys, the "System info:" header stays at the end with no rows beneath it.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), (std::vector<std::string>{"", "System info:"}));
}

// A server whose replies trickle in keeps no press of "Run diagnostics" waiting for good: each
// request ends at its deadline, and the report names it.
TEST_F(Diagnostics, TricklingServerStillGivesTheReport) {
  kxtest::HostilePeer peer({"/=trickle-headers"});
  cfg.health_url = peer.url("/health");
  cfg.health_urls = {cfg.health_url};
  // The guard gives the report 60 s. ended_by_itself shows that the report returned on its own,
  // without being cut off.
  const auto run = kxtest::run_guarded(
      peer, [&] { return report(); }, std::chrono::seconds(60));
  EXPECT_TRUE(run.ended_by_itself);
  // Each of the three requests ends at its own 6000 ms deadline, so the whole report takes about
  // 18 s.
  const std::string late = "Operation timed out: the request did not finish within 6000 milliseconds";
  const std::vector<std::string> want = {
      "=== Kestrix diagnostics ===",
      "Health " + cfg.health_url + ": " + cfg.health_url + ": " + late,
      "Hub " + peer.url("/") + ": " + late,
      "Settings " + peer.url("/settings.html") + ": " + late,
  };
  // Listener rows may follow, so only the first four lines are compared.
  ASSERT_GE(run.result.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(run.result.begin(), run.result.begin() + 4), want);
}

TEST_F(Diagnostics, HealthyFromSecondaryUrl) {
  kxtest::TestServer srv;
  srv.set_reply("system-info", R"({"platform": "linux"})");
  // The primary URL names a port nobody serves; the second one answers. The pages and the API
  // still follow the primary URL.
  cfg.health_urls = {cfg.health_url, srv.url("/health")};
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> lines = report();
  // Seven lines: heading, health, hub, settings, a blank line, the "Port listeners:" header and
  // the test server's row.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], "Health " + srv.url("/health") + ": OK");
  EXPECT_EQ(lines[2].rfind("Hub " + base + "/: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[5], "Port listeners:");
}

}  // namespace

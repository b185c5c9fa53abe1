// The STATUS and SERVICE reports for crafted snapshots.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gui/window_support.hpp"

namespace {

using gui::ServerManagerWindow;
using gui::Snapshot;
using server_backend::PortListener;

// Expected block after the twelve fixed lines when the status is "Running" or "Starting" and
// health is not OK; the leading empty string becomes the blank line that separates each block from
// the one before.
const std::vector<std::string> kTips{
    "",
    "Tip: Server process is up but /health is not responding yet.",
    "     First start after install can take 1–2 minutes (TLS cert, DB).",
    "     Check LOGS → kestrix.log for errors.",
    "     After startup grace, Server Manager auto-restarts a frozen server.",
    "     Hang dumps: logs/hang-dumps/  ·  Watchdog: server-manager-watchdog.log",
};

// Each test builds its window after this fixture's env exists, so the window reads the private
// folders, port and service name that env has just set.
class StatusReport : public ::testing::Test {
 protected:
  // The twelve fixed lines for the given first three values.
  std::vector<std::string> fixed(ServerManagerWindow& w, const std::string& state, const std::string& health,
                                 const std::string& url) {
    // Hub and settings URLs come from the window's own parsed config, so these lines follow
    // whatever it derived and are not written out here.
    const auto& c = probe(w).cfg;
    // Each label is padded to 18 columns (e.g. "Health URL:" is 11 characters plus 7 spaces), so
    // the values line up in the widget.
    return {"Server state:     " + state,
            "Health:           " + health,
            "Health URL:       " + url,
            "Control mode:     process",
            "Service name:     KestrixTest",
            "Hub URL:          " + c.hub_url,
            "Settings URL:     " + c.settings_url,
            "Install dir:      " + env.install.string(),
            "Data root:        " + env.data.string(),
            "Logs:             " + env.logs.string(),
            "Config:           " + env.config.string(),
            "Server binary:    " + (env.install / "Kestrix.exe").string()};
  }

  // Kept as a member so its folders and environment variables last as long as the test and are put
  // back afterwards.
  kxtest::WindowEnv env;
};

// The last field set to true marks a listener as the server's own; the stopped cases show that
// such listeners are left out of the warning.
PortListener own(int port, int pid) { return {port, pid, "Kestrix", "/opt/kestrix/Kestrix", true}; }
// The last field is false, so a listener like this is reported as a non-Kestrix holder.
PortListener foreign(int port, int pid, std::string name) { return {port, pid, std::move(name), "/usr/bin/x", false}; }

TEST_F(StatusReport, LinesForCraftedSnapshots) {
  ServerManagerWindow w({.start_minimized = true});
  // The configured URL is built from env.port on loopback; the cases expect it whenever the
  // snapshot carries no URL.
  const std::string cfg_url = probe(w).cfg.health_url;
  ASSERT_EQ(cfg_url, "http://127.0.0.1:" + std::to_string(env.port) + "/health");

  struct Case {
    const char* name;
    Snapshot snap;
    std::vector<std::string> head;  // the first three values
    std::vector<std::string> blocks;
  };
  // With an empty name the holder still gets its line, and PID 0 is shown as is: ":8080", two
  // spaces, "(PID 0)".
  const std::vector<std::string> warning_two{
      "", "WARNING: a non-Kestrix process is holding a server port:", "     :80  nginx (PID 41) — see PORTS tab",
      "     :8080   (PID 0) — see PORTS tab"};
  std::vector<Case> cases;
  // A snapshot with only an error yields "Unknown" and "?" for the first two values.
  cases.push_back(
      {"a cycle that failed before the status", {.error = "boom", .poll_ms = 3}, {"Unknown", "?", cfg_url}, {}});
  // health_ok decides the Health line: "OK" is shown even though the detail says "HTTP 200".
  cases.push_back({"healthy, whatever the detail says",
                   {.status = "Running", .health_ok = true, .health = "HTTP 200", .health_url = "http://h/health"},
                   {"Running", "OK", "http://h/health"},
                   {}});
  cases.push_back({"an empty URL falls back to the configured one",
                   {.status = "Stopped", .health_ok = false, .health = "refused", .health_url = ""},
                   {"Stopped", "refused", cfg_url},
                   {}});
  {
    Case c{"running without health gives the tips",
           {.status = "Running", .health_ok = false, .health = "timed out"},
           {"Running", "timed out", cfg_url},
           kTips};
    cases.push_back(c);
  }
  {
    // A foreign port holder is present, yet the expected block is the tips alone.
    Case c{"starting: tips and never the warning",
           {.status = "Starting", .health_ok = false, .health = "x", .ports = std::vector{foreign(80, 41, "nginx")}},
           {"Starting", "x", cfg_url},
           kTips};
    cases.push_back(c);
  }
  // The "(direct)" suffix means no tips, even though health is not OK.
  cases.push_back(
      {"running directly: no tips, the foreign holder is reported",
       {.status = "Running (direct)",
        .health_ok = false,
        .health = "x",
        .ports = std::vector{foreign(80, 41, "nginx")}},
       {"Running (direct)", "x", cfg_url},
       {"", "WARNING: a non-Kestrix process is holding a server port:", "     :80  nginx (PID 41) — see PORTS tab"}});
  cases.push_back({"stopped: foreign holders in list order, own ones left out, unseen owners count",
                   {.status = "Stopped",
                    .health_ok = false,
                    .health = "x",
                    .ports = std::vector{foreign(80, 41, "nginx"), own(8080, 7), foreign(8080, 0, "")}},
                   {"Stopped", "x", cfg_url},
                   warning_two});
  // health is left unset, and it is shown as "?".
  cases.push_back({"only own listeners: no warning",
                   {.status = "Stopped", .ports = std::vector{own(8080, 7)}},
                   {"Stopped", "?", cfg_url},
                   {}});
  cases.push_back({"a successful automatic restart",
                   {.status = "Running", .health_ok = true, .auto_restart = "3 failed checks → restarted"},
                   {"Running", "OK", cfg_url},
                   {"", "Auto-restart:      3 failed checks → restarted"}});
  cases.push_back({"an empty auto-restart detail shows nothing",
                   {.status = "Running", .health_ok = true, .auto_restart = ""},
                   {"Running", "OK", cfg_url},
                   {}});
  {
    // Expected order: tips block first, then the auto-restart block.
    std::vector<std::string> blocks = kTips;
    blocks.insert(blocks.end(), {"", "Auto-restart:      r → ok"});
    cases.push_back({"tips come before the auto-restart line",
                     {.status = "Running", .health_ok = false, .health = "x", .auto_restart = "r → ok"},
                     {"Running", "x", cfg_url},
                     blocks});
  }
  {
    // Expected order: auto-restart block first, then the port warning.
    std::vector<std::string> blocks{"", "Auto-restart:      r"};
    blocks.insert(blocks.end(), warning_two.begin(), warning_two.end());
    cases.push_back({"the auto-restart line comes before the warning",
                     {.status = "Stopped",
                      .health_ok = false,
                      .health = "x",
                      .auto_restart = "r",
                      .ports = std::vector{foreign(80, 41, "nginx"), foreign(8080, 0, "")}},
                     {"Stopped", "x", cfg_url},
                     blocks});
  }
  // Texts from outside stay data, whatever Tcl would make of them.
  cases.push_back({"Tcl syntax in the status, detail and process names",
                   {.status = "[exit 3]",
                    .health_ok = false,
                    .health = "{ $x \\",
                    .ports = std::vector{foreign(80, 9, "[exit 3] {$x} \\")}},
                   {"[exit 3]", "{ $x \\", cfg_url},
                   {"", "WARNING: a non-Kestrix process is holding a server port:",
                    "     :80  [exit 3] {$x} \\ (PID 9) — see PORTS tab"}});

  // One window serves every case, because each render replaces the whole text; the case name tells
  // which one failed.
  for (const auto& c : cases) {
    probe(w)._render_status(c.snap);
    // Expected text is the twelve fixed lines followed by the case's blocks, joined without a
    // trailing line feed.
    std::vector<std::string> want = fixed(w, c.head[0], c.head[1], c.head[2]);
    want.insert(want.end(), c.blocks.begin(), c.blocks.end());
    EXPECT_EQ(kxtest::text_of(w, probe(w).status_text), kxtest::join(want)) << c.name;
  }
}

TEST_F(StatusReport, InstallSummaryOnlyForARegularFile) {
  ServerManagerWindow w({.start_minimized = true});
  const Snapshot failed{.error = "boom"};
  const auto summary = env.logs / "post-install-summary.txt";
  const auto base = fixed(w, "Unknown", "?", probe(w).cfg.health_url);

  // A directory at the summary path must not produce the "Install summary" line.
  std::filesystem::create_directories(summary);  // a folder of that name
  probe(w)._render_status(failed);
  EXPECT_EQ(kxtest::text_of(w, probe(w).status_text), kxtest::join(base));

  // The empty folder is removed first so that a regular file can take its place.
  std::filesystem::remove(summary);
  kxtest::write_file(summary, "done\n");
  probe(w)._render_status(failed);
  auto want = base;
  want.insert(want.end(), {"", "Install summary:  " + summary.string()});
  EXPECT_EQ(kxtest::text_of(w, probe(w).status_text), kxtest::join(want));
}

TEST_F(StatusReport, EachRenderReplacesWhatWasTyped) {
  ServerManagerWindow w({.start_minimized = true});
  // Running without health adds the tips; the second render (stopped) must drop them along with
  // the inserted text.
  probe(w)._render_status({.status = "Running", .health_ok = false});
  probe(w).root.call({probe(w).status_text, "insert", "1.0", "typed by the operator\n"});
  probe(w)._render_status({.status = "Stopped", .health_ok = false});
  const std::string text = kxtest::text_of(w, probe(w).status_text);
  EXPECT_EQ(text.find("typed"), std::string::npos);
  EXPECT_EQ(text.find("Tip:"), std::string::npos);
  EXPECT_EQ(text.rfind("Server state:     Stopped", 0), 0u);
  // After a render the widget is left in the normal state, which is why the insert above is
  // accepted.
  EXPECT_EQ(probe(w).root.call({probe(w).status_text, "cget", "-state"}).str(), "normal");
}

TEST(ServiceReport, FollowsTheBackendAndTheElevation) {
  struct Case {
    bool installed;
    const char* kind;
    const char* os_service;
  };
  // Each case gets its own env, so the service installed in one case does not carry over to the
  // next.
  for (const Case c : {Case{false, "process", "False"}, Case{true, "windows_service", "True"}}) {
    kxtest::WindowEnv env;
    // The service is installed before the window is built, so the window sees it when it is
    // constructed.
    if (c.installed) env.sc.install("KestrixTest", {.state = "RUNNING", .pid = 1});
    ServerManagerWindow w({.start_minimized = true});
    // An empty snapshot is passed, and the expected report is built only from the case data and
    // the effective user id.
    probe(w)._render_service(Snapshot{});
    EXPECT_EQ(
        kxtest::text_of(w, probe(w).service_text),
        kxtest::join({std::string("Backend:          ") + c.kind, std::string("Uses OS service:  ") + c.os_service,
                      std::string("Elevated:         ") + (::geteuid() == 0 ? "True" : "False"), "",
                      "Windows: service installed by Inno Setup (NSSM).",
                      "Linux:   sudo ./deploy/kestrix-server/install-linux.sh",
                      "macOS:   ./deploy/kestrix-server/install-macos.sh", "",
                      "Portable / development: manager runs Kestrix.exe directly."}))
        << c.kind;
  }
}

}  // namespace

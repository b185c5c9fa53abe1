// The tray's status line and running flag, worked out against the real test server, the "sc"
// stand-in and the real supervision step. No icon and no window: the line is computed alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "gui/tray/tray_mode.hpp"
#include "gui/window/text_view_bounds.hpp"
#include "gui/window_support.hpp"
#include "support/health.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_server.hpp"
#include "tray/tray_support.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using gui::tray::TrayMode;

// A tray over a private install whose server executable is the test server.
struct Tray {
  kxtest::WindowEnv env;
  std::shared_ptr<TrayMode> mode;

  explicit Tray(bool supervision = false) {
    fs::create_symlink(kxtest::test_server_exe(), env.install / "Kestrix");
    if (supervision) env.vars.set("KESTRIX_MGR_AUTO_RESTART", nullptr);
    mode = std::make_shared<TrayMode>(monitor_config::load_monitor_config(), false);
  }
  server_backend::ServerBackend backend() const { return server_backend::detect_backend(mode->cfg); }
};

TEST(TrayStatusLine, RunningDirectAndHealthy) {
  Tray t;
  ASSERT_TRUE(server_backend::start_service(t.backend()).ok);
  ASSERT_TRUE(kxtest::wait_until([&] { return kxtest::healthy(t.mode->cfg.health_url); }, 20s));

  EXPECT_EQ(t.mode->_compute_status_line(), "Kestrix — Running (direct) / health OK");
  EXPECT_TRUE(t.mode->running_cache);
  EXPECT_EQ(t.mode->backend_holder.load()->kind, server_backend::BackendKind::PROCESS);
  server_backend::stop_service(t.backend());
}

// The probe's failure detail names the URL and the client's error (with its elapsed time, so
// only its start is compared).
std::string stopped_line_start(const TrayMode& mode) {
  return "Kestrix — Stopped (direct) / health " + mode.cfg.health_urls.front() + ": Failed to connect to ";
}

TEST(TrayStatusLine, StoppedServerShowsTheProbeDetail) {
  Tray t;
  t.mode->running_cache = true;  // a pass that finds it stopped clears the flag
  const std::string line = t.mode->_compute_status_line();
  EXPECT_TRUE(line.starts_with(stopped_line_start(*t.mode))) << line;
  EXPECT_FALSE(t.mode->running_cache);
}

TEST(TrayStatusLine, NoHealthUrlConfigured) {
  Tray t;
  auto cfg = t.mode->cfg;
  cfg.health_urls.clear();
  TrayMode mode(cfg, false);
  EXPECT_EQ(mode._compute_status_line(), "Kestrix — Stopped (direct) / health no health URL configured");
}

// Status words of a service through the "sc" stand-in, and whether each counts as running.
TEST(TrayStatusLine, ServiceStatusWordsAndTheRunningFlag) {
  struct Case {
    const char* state;
    const char* word;
    bool running;
  };
  const Case cases[] = {
      {"RUNNING", "Running", true},
      {"START_PENDING", "Starting", false},
      {"STOP_PENDING", "Stopping", false},
      {"STOPPED", "Stopped", false},
  };
  for (const Case& c : cases) {
    Tray t;
    t.env.sc.install("KestrixTest", kxtest::ServiceSpec{.state = c.state});
    const std::string line = t.mode->_compute_status_line();
    EXPECT_TRUE(line.starts_with(std::string("Kestrix — ") + c.word + " / health ")) << c.state << ": " << line;
    EXPECT_EQ(t.mode->running_cache, c.running) << c.state;
    EXPECT_EQ(t.mode->backend_holder.load()->kind, server_backend::BackendKind::WINDOWS_SERVICE) << c.state;
  }
}

TEST(TrayStatusLine, ServiceInstalledLaterIsPickedUpByTheNextComputation) {
  Tray t;
  t.mode->_compute_status_line();
  EXPECT_EQ(t.mode->backend_holder.load()->kind, server_backend::BackendKind::PROCESS);
  t.env.sc.install("KestrixTest", kxtest::ServiceSpec{.state = "RUNNING"});
  EXPECT_TRUE(t.mode->_compute_status_line().starts_with("Kestrix — Running / health "));
  EXPECT_EQ(t.mode->backend_holder.load()->kind, server_backend::BackendKind::WINDOWS_SERVICE);
}

TEST(TrayStatusLine, SuccessfulAutomaticRestartReadsStatusAndHealthAgain) {
  // The server's request, and the restart's message, can be of any length; the panel's menu
  // shows a message's worth of the detail.
  constexpr std::size_t kMessage = gui::detail::MESSAGE_MAX_CHARS;
  const std::string reason = "hang_watchdog_restart_flag: watchdog: ";
  struct Case {
    const char* name;
    std::string request;
    std::string line_start;
  };
  const Case cases[] = {
      {"a short request", "watchdog: main loop stalled",
       "Kestrix — auto-restarted (hang_watchdog_restart_flag: watchdog: main loop stalled → "},
      {"a huge request", "watchdog: " + std::string(262'000, 'x'),
       "Kestrix — auto-restarted (" + reason + std::string(kMessage - reason.size(), 'x') + "… ("},
  };
  kxtest::ScopedEnv env;
  env.set("KESTRIX_MGR_RESTART_COOLDOWN_S", "0");  // the second case restarts right after the first
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tray t(/*supervision=*/true);
    ASSERT_TRUE(server_backend::start_service(t.backend()).ok);
    ASSERT_TRUE(kxtest::wait_until([&] { return kxtest::healthy(t.mode->cfg.health_url); }, 20s));
    // The server's own watchdog asks for a restart: acted on whatever its age or health.
    const fs::path request = server_backend::restart_request_file(t.mode->cfg);
    fs::create_directories(request.parent_path());
    kxtest::write_file(request, c.request);

    const std::string line = t.mode->_compute_status_line();
    // Health is read again right after the restart, when the new server may not listen yet.
    EXPECT_TRUE(line.starts_with(c.line_start)) << line.substr(0, 200);
    EXPECT_NE(line.find(") / health "), std::string::npos) << line.substr(0, 200);
    EXPECT_LT(line.size(), 2 * kMessage) << "bytes";
    EXPECT_TRUE(t.mode->running_cache) << "the status read after the restart: Running (direct)";
    EXPECT_FALSE(fs::exists(request));
    server_backend::stop_service(t.backend());
  }
}

TEST(TrayStatusLine, FreezeCheckThatRaisesLeavesTheNormalLine) {
  Tray t(/*supervision=*/true);
  // A restart request makes the step read its rate-limit settings; one of them is no number.
  const fs::path request = server_backend::restart_request_file(t.mode->cfg);
  fs::create_directories(request.parent_path());
  kxtest::write_file(request, "watchdog: stalled");
  t.env.vars.set("KESTRIX_MGR_RESTART_COOLDOWN_S", "soon");
  kxtest::LogCapture records(logging::Level::DEBUG);
  const std::string line = t.mode->_compute_status_line();
  EXPECT_TRUE(line.starts_with(stopped_line_start(*t.mode))) << line;
  EXPECT_TRUE(records.has_prefix("DEBUG gui.tray: auto-restart check failed: KESTRIX_MGR_RESTART_COOLDOWN_S "));
}

}  // namespace

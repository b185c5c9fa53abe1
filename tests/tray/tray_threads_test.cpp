// What ends a thread of tray mode: a failure its work lets out ends that thread, said on standard
// error and as one ERROR record naming the thread, and the process goes on.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/event.hpp"
#include "common/named_thread.hpp"
#include "gui/tray/tray_mode.hpp"
#include "gui/tray_icon/detail.hpp"
#include "gui/window_support.hpp"
#include "support/log_capture.hpp"
#include "tray/tray_support.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

// The record and the line on standard error once `record` has come, within `timeout`.
struct Report {
  std::vector<std::string> records;
  std::string printed;
};

Report report_of(const std::function<void()>& start, const kxtest::LogCapture& records, const std::string& record,
                 std::chrono::duration<double> timeout = 10s) {
  testing::internal::CaptureStderr();
  start();
  kxtest::wait_until([&] { return records.has_prefix(record); }, timeout);
  return {records.lines(), testing::internal::GetCapturedStderr()};
}

// Every thread of the tray ends under its module's rule, whatever it lets out: an exception that
// is no std::exception as well, which would otherwise end the process.
TEST(TrayThreads, WhatEndsAThreadIsReportedAndTheProcessGoesOn) {
  struct Thread {
    const char* name;
    threading::UncaughtHandler rule;
    const char* logger;
  };
  const Thread threads[] = {
      {"tray-icon", gui::tray::report_thread_end, "gui.tray"},
      {"tray-poll", gui::tray::report_thread_end, "gui.tray"},
      {"tray-health", gui::tray::report_thread_end, "gui.tray"},
      {"tray-start server", gui::tray::report_thread_end, "gui.tray"},
      {"tray-box", gui::tray::report_thread_end, "gui.tray"},
      {"tray-balloons", gui::tray_icon::detail::report_thread_end, "gui.tray_icon"},
  };
  struct Failure {
    const char* what;
    std::function<void()> raise;
    std::string printed;  // after the thread's name
    std::string record;   // after the thread's name
  };
  const Failure failures[] = {
      {"std exception", [] { throw std::runtime_error("boom"); }, ": boom", ": std::runtime_error: boom"},
      {"other exception", [] { throw 42; }, "", ": int"},
  };
  for (const Thread& t : threads) {
    for (const Failure& f : failures) {
      SCOPED_TRACE(std::string(t.name) + ", " + f.what);
      kxtest::LogCapture records;
      const std::string record = std::string("ERROR ") + t.logger + ": Exception in thread " + t.name + f.record;
      const Report r = report_of([&] { threading::start_background_thread(t.name, f.raise, t.rule); }, records, record);
      EXPECT_EQ(r.printed, "Exception in thread " + std::string(t.name) + f.printed + "\n");
      EXPECT_EQ(r.records, std::vector<std::string>{record});
    }
  }
  // Still here after a dozen threads ended so: the next one runs as any other.
  threading::Event ran;
  threading::start_background_thread(
      "tray-poll", [&] { ran.set(); }, gui::tray::report_thread_end);
  EXPECT_TRUE(ran.wait(10s));
}

// An action whose work fails after the action (drawing the icon's badge on a base image that
// cannot take it) ends its worker with the report, not in silence; the lock is free already.
TEST(TrayThreads, ActionWorkerThatFailsAfterItsActionSaysSo) {
  kxtest::WindowEnv env;
  fs::create_symlink(kxtest::test_server_exe(), env.install / "Kestrix");
  auto mode = std::make_shared<gui::tray::TrayMode>(monitor_config::load_monitor_config(), true);
  mode->backend_holder.store(
      std::make_shared<const server_backend::ServerBackend>(server_backend::detect_backend(mode->cfg)));
  mode->icon_holder.store(
      std::make_shared<gui::tray_icon::Icon>("kx_test", gui::RgbaImage(32, 32), "Test", gui::tray_icon::Menu{}));
  gui::RgbaImage torn(32, 32);
  torn.rgba.resize(10);  // fewer bytes than its size says: the badge refuses it
  mode->base_icon_holder.store(std::make_shared<const gui::RgbaImage>(torn));

  kxtest::LogCapture records;
  const std::string record =
      "ERROR gui.tray: Exception in thread tray-start server: std::invalid_argument: malformed RGBA image";
  // The start, as "Start service" chooses it; the server runs, so the badge is drawn.
  const Report r = report_of([&] { mode->_run_action("Start server", server_backend::start_service); }, records, record,
                             60s);
  const std::string printed = "Exception in thread tray-start server: malformed RGBA image\n";
  // The server shares standard error: the line is looked for among its own.
  EXPECT_NE(r.printed.find(printed), std::string::npos) << r.printed;
  EXPECT_EQ(r.printed.find(printed), r.printed.rfind(printed)) << r.printed;
  std::vector<std::string> errors;
  for (const auto& line : r.records) {
    if (line.starts_with("ERROR")) errors.push_back(line);
  }
  EXPECT_EQ(errors, std::vector<std::string>{record});
  EXPECT_TRUE(mode->status_cache.load()->starts_with("Kestrix — Running (direct) / health "))
      << *mode->status_cache.load();
  EXPECT_TRUE(kxtest::no_thread_named("tray-start serv", 10s));
  ASSERT_TRUE(mode->action_busy.try_acquire()) << "the next action can start";
  mode->action_busy.release();
  EXPECT_TRUE(server_backend::stop_service(*mode->backend_holder.load()).ok);
}

}  // namespace

// The manager executable in tray mode and in its fall-backs, run as a real process on a
// private X server and session bus of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/close_window.hpp"
#include "support/manager_process.hpp"
#include "support/scoped_env.hpp"
#include "support/sni_host.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/x_display.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

const std::string MISSING =
    "ERROR root: The manager window's dependencies are missing (Tk toolkit, notification-area icon facility, "
    "raster-image facility, process and system statistics facility): ";

// A data folder of the manager's own: its server on an unused port, supervision off. The
// environment it and the test set through `vars` is put back when it goes.
struct ManagerEnv {
  kxtest::TempDir dir;
  kxtest::ScopedEnv vars;
  ManagerEnv() {
    fs::create_directories(dir / "data" / "logs");
    kxtest::write_file(
        dir / "data" / "config.json",
        "{\"server\": {\"port\": " + std::to_string(kxtest::unused_port()) + ", \"port_redirect_enabled\": false}}");
    vars.set("KESTRIX_DATA_DIR", (dir / "data").c_str());
    vars.set("KESTRIX_MGR_AUTO_RESTART", "0");
  }
};

using Manager = kxtest::ManagerProcess;

TEST(EntryTray, HiddenStartWithoutASessionBusEndsWithStatusOne) {
  for (const char* sw : {"--minimized", "--tray"}) {
    SCOPED_TRACE(sw);
    kxtest::PrivateDisplay display;
    ManagerEnv env;
    env.vars.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
    Manager m({sw}, env.dir / "err");
    EXPECT_EQ(m.wait(60s), 1);
    EXPECT_NE(m.err().find(MISSING), std::string::npos) << m.err();
    EXPECT_EQ(kxtest::window_map_state(), "") << "no window";
  }
}

TEST(EntryTray, ShownStartWithoutASessionBusRunsTheWindowAlone) {
  kxtest::PrivateDisplay display;
  ManagerEnv env;
  env.vars.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
  Manager m({}, env.dir / "err");
  ASSERT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsViewable"; }, 60s)) << m.err();
  EXPECT_NE(m.err().find(MISSING), std::string::npos) << m.err();
  EXPECT_FALSE(m.wait(500ms)) << "the window keeps the process alive";
  ASSERT_TRUE(kxtest::close_manager_window());
  EXPECT_EQ(m.wait(30s), 0) << "closing the window alone ends the program";
}

TEST(EntryTray, NoDisplayEndsWithStatusOne) {
  kxtest::SniHost host;  // tray mode's own facilities are there; the toolkit is not
  ManagerEnv env;
  env.vars.set("DISPLAY", nullptr);
  Manager m({}, env.dir / "err");
  EXPECT_EQ(m.wait(60s), 1);
  EXPECT_NE(m.err().find(MISSING), std::string::npos) << m.err();
}

TEST(EntryTray, SecondLaunchShowsTheRunningManagersWindow) {
  kxtest::PrivateDisplay display;
  kxtest::SniHost host;
  ManagerEnv env;
  Manager first({"--tray"}, env.dir / "first");
  ASSERT_TRUE(host.item_active_within(60s)) << first.err();
  EXPECT_EQ(kxtest::window_map_state(), "IsUnMapped");

  Manager second({"--minimized"}, env.dir / "second");
  EXPECT_EQ(second.wait(30s), 0);
  EXPECT_NE(second.err().find("INFO root: Server Manager is already running — activating existing window."),
            std::string::npos)
      << second.err();
  EXPECT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsViewable"; }, 15s)) << first.err();
  EXPECT_TRUE(kxtest::wait_until(
      [&] {
        for (const auto& n : host.notifications()) {
          if (n.text == "Opened existing manager window") return true;
        }
        return false;
      },
      10s));
  EXPECT_NE(first.err().find("INFO singleton: Activation request received — showing manager window"), std::string::npos)
      << first.err();

  // The close button only hides the window in tray mode; "Quit Manager" ends the program.
  ASSERT_TRUE(kxtest::close_manager_window());
  EXPECT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsUnMapped"; }, 15s));
  EXPECT_FALSE(first.wait(500ms));
  ASSERT_TRUE(host.click_label("Quit Manager"));
  EXPECT_EQ(first.wait(30s), 0) << first.err();
}

}  // namespace

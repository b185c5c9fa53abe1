// The manager executable in tray mode and in its fall-backs, run as a real process on a
// private X server and session bus of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/close_window.hpp"
#include "support/scoped_env.hpp"
#include "support/sni_host.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/x_display.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

const std::string MANAGER = KX_BINARY_DIR "/bin/ZozuvivUzazarUvidizo";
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

// The manager running in the background; its standard error goes to a file.
class Manager {
 public:
  Manager(const std::vector<std::string>& args, const fs::path& err) : _err(err) {
    std::vector<std::string> words{MANAGER};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&_pid, MANAGER.c_str(), &fa, nullptr, argv.data(), environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Manager() {
    if (_pid > 0 && !_status) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  // The exit status once the process has ended within `timeout`.
  std::optional<int> wait(std::chrono::duration<double> timeout) {
    kxtest::wait_until(
        [&] {
          int st = 0;
          if (::waitpid(_pid, &st, WNOHANG) == _pid) _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return _status.has_value();
        },
        timeout);
    return _status;
  }
  std::string err() const { return kxtest::read_file(_err); }

 private:
  pid_t _pid = -1;
  fs::path _err;
  std::optional<int> _status;
};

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
  ASSERT_TRUE(kxtest::wait_until(
      [&] {
        auto p = host.item();
        return p && p->status == "Active";
      },
      60s))
      << first.err();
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

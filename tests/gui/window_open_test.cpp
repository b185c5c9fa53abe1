// Browser, folder and clipboard actions, with a stand-in desktop opener on PATH.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gui/window_support.hpp"

namespace {

using gui::ServerManagerWindow;

// The opener runs detached; wait for its record.
std::vector<std::vector<std::string>> wait_opened(kxtest::WindowEnv& env, std::size_t n) {
  // The loop checks up to 500 times, 10 ms apart, so it gives up after about 5 s. It stops early
  // once at least n calls are recorded. It returns whatever was recorded either way, so the
  // caller's size check decides pass or fail.
  for (int i = 0; i < 500 && env.opened_calls().size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return env.opened_calls();
}

TEST(WindowOpen, FoldersAreCreatedThenOpened) {
  // Each case pairs a WindowProbe member-function pointer with a plain function pointer that picks
  // the expected folder out of the environment. The captureless lambdas below convert to that
  // pointer type.
  struct Case {
    const char* name;
    void (gui::WindowProbe::*action)();
    std::filesystem::path (*folder)(kxtest::WindowEnv&);
  };
  const std::vector<Case> cases{
      {"logs", &gui::WindowProbe::_open_logs_dir, [](kxtest::WindowEnv& e) { return e.logs; }},
      {"data", &gui::WindowProbe::_open_data, [](kxtest::WindowEnv& e) { return e.data; }},
      {"install", &gui::WindowProbe::_open_install, [](kxtest::WindowEnv& e) { return e.install; }},
  };
  for (const auto& c : cases) {
    // A fresh environment and window per case keep one case's recorded opener calls out of the
    // next case's count.
    kxtest::WindowEnv env;
    ServerManagerWindow w({.start_minimized = true});
    const std::filesystem::path folder = c.folder(env);
    // Removing the folder first means the directory check below can only pass if the action itself
    // created it.
    std::filesystem::remove_all(folder);
    ASSERT_FALSE(std::filesystem::exists(folder));
    // A marker status proves that opening a folder leaves the status bar as it was.
    probe(w).status_var->set("before");
    (probe(w).*c.action)();
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << c.name;
    const auto calls = wait_opened(env, 1);
    ASSERT_EQ(calls.size(), 1u) << c.name;
    // The opener gets exactly one argument: the folder path as a string.
    EXPECT_EQ(calls[0], std::vector<std::string>{folder.string()}) << c.name;
    EXPECT_EQ(probe(w).status_var->get(), "before") << c.name;
  }
}

TEST(WindowOpen, MissingParentsAreCreatedAndAFileInTheWayFails) {
  kxtest::WindowEnv env;
  ServerManagerWindow w({.start_minimized = true});
  const auto deep = env.dir / "a" / "b" / "c";
  probe(w)._open_path(deep);
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(wait_opened(env, 1).size(), 1u);

  const auto file = env.dir / "plain-file";
  kxtest::write_file(file, "x");
  // A regular file at the path makes directory creation throw filesystem_error, and no second
  // opener may start.
  EXPECT_THROW(probe(w)._open_path(file), std::filesystem::filesystem_error);
  // There is no record to wait for, so a fixed 200 ms pause gives a wrongly started opener time to
  // record. The count must stay at the one call from the deep path.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(env.opened_calls().size(), 1u);
}

TEST(WindowOpen, ConfigFileOnlyWhenItExists) {
  kxtest::WindowEnv env;
  ServerManagerWindow w({.start_minimized = true});
  std::filesystem::remove(env.config);
  probe(w).status_var->set("before");
  probe(w)._open_config();
  // With no config file, opening it neither creates the file, nor starts the opener, nor touches
  // the status bar.
  EXPECT_FALSE(std::filesystem::exists(env.config));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(env.opened_calls().empty());
  EXPECT_EQ(probe(w).status_var->get(), "before");

  kxtest::write_file(env.config, "{}");
  probe(w)._open_config();
  const auto calls = wait_opened(env, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{env.config.string()});
}

TEST(WindowOpen, HubAndSettingsOpenTheUrlsOfTheStart) {
  kxtest::WindowEnv env;
  ServerManagerWindow w({.start_minimized = true});
  // A changed configuration does not change what the buttons open.
  kxtest::write_file(env.config, "{\"server\": {\"port\": 1}}");
  probe(w).root.call({".toolbar.hub", "invoke"});
  probe(w).root.call({".toolbar.settings", "invoke"});
  const auto calls = wait_opened(env, 2);
  ASSERT_EQ(calls.size(), 2u);
  // The expected URLs use env.port, not the port 1 just written, so the buttons use the port read
  // when the window started.
  const std::string base = "http://localhost:" + std::to_string(env.port);
  // Two detached openers may record in either order.
  std::vector<std::string> got{calls[0].at(0), calls[1].at(0)};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{base + "/", base + "/settings.html"}));
}

TEST(WindowOpen, CopyLogsPathPutsExactlyThePathOnTheClipboard) {
  const kxtest::TempDir odd;
  // The folder name holds brackets, braces, a dollar sign, a backslash and a word that looks like
  // an option, all of which Tcl treats specially. The clipboard must still get the path verbatim.
  const auto logs = odd / "[exit 3] {$x} \\ -nonewline";
  kxtest::WindowEnv env(kxtest::unused_port(), logs);
  ServerManagerWindow w({.start_minimized = true});
  probe(w).root.call({probe(w)._tab_diag + ".buttons.copy", "invoke"});
  EXPECT_EQ(probe(w).root.call({"clipboard", "get"}).str(), logs.string());
  EXPECT_EQ(probe(w).status_var->get(), "Copied: " + logs.string());
}

}  // namespace

// "Export zip" in the window: the box that names the archive or the failure, and exports that
// overlap. What the archive holds is tested without a window (debug_archive_test.cpp).

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "gui/archive_support.hpp"
#include "gui/window/app_window.hpp"
#include "gui/window_support.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using gui::ServerManagerWindow;
using kxtest::archives_in;
using kxtest::read_archive;

void press_export(ServerManagerWindow& w) { probe(w).root.call({probe(w)._tab_logs + ".bar.export", "invoke"}); }

// The box names the archive, written in the logs folder from the window's own configuration.
TEST(DebugExport, InfoBoxNamesTheArchiveMadeFromTheWindowsConfiguration) {
  kxtest::TempDir other;
  kxtest::WindowEnv env;
  // A configuration file of another name, set through the environment, is stored as config.json.
  const fs::path config = other / "server-settings.json";
  kxtest::write_file(config, R"({"server": {"port": )" + std::to_string(env.port) + "}}");
  env.vars.set("KESTRIX_CONFIG_FILE", config.c_str());
  kxtest::write_file(env.logs / "kestrix.log", "served\n");
  kxtest::write_file(env.logs / "post-install-summary.txt", "summary\n");

  ServerManagerWindow w;
  kxtest::RecordedDialogs boxes;
  boxes.install(w);
  press_export(w);
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return !boxes.boxes.empty(); }, 20s));
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].kind, "info");
  EXPECT_EQ(boxes.boxes[0].title, "Export");
  std::smatch m;
  const std::string& msg = boxes.boxes[0].text;
  ASSERT_TRUE(std::regex_match(msg, m, std::regex("Created:\n(.*/kestrix-debug-[0-9]{8}-[0-9]{6}\\.zip)"))) << msg;
  const fs::path archive = m[1].str();
  EXPECT_EQ(archive.parent_path(), env.logs);

  const auto members = read_archive(archive);
  std::vector<std::string> names;
  for (const auto& mem : members) names.push_back(mem.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kestrix.log", "post-install-summary.txt", "config.json"}));
  for (const auto& mem : members) {
    SCOPED_TRACE(mem.name);
    EXPECT_EQ(mem.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(mem.content, kxtest::read_file(mem.name == "config.json" ? config : env.logs / mem.name));
  }
}

TEST(DebugExport, FailureShowsTheErrorBoxOnly) {
  kxtest::TempDir scratch;
  const fs::path blocker = scratch / "not-a-folder";
  kxtest::write_file(blocker, "x");
  kxtest::WindowEnv env;
  env.vars.set("KESTRIX_LOG_DIR", (blocker / "logs").c_str());
  ServerManagerWindow w;
  kxtest::RecordedDialogs boxes;
  boxes.install(w);
  press_export(w);
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return !boxes.boxes.empty(); }, 20s));
  kxtest::pump_for(w, 200ms);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].kind, "error");
  EXPECT_EQ(boxes.boxes[0].title, "Export");
  EXPECT_NE(boxes.boxes[0].text.find("not-a-folder"), std::string::npos) << boxes.boxes[0].text;
}

TEST(DebugExport, OverlappingExportsEachLeaveACompleteArchive) {
  kxtest::WindowEnv env;
  // Big enough that the exports overlap; pseudo-random so that deflate has work to do.
  std::string big;
  unsigned x = 12345;
  for (int i = 0; i < 16'000'000; ++i) {
    x = x * 1103515245u + 12345u;
    big += static_cast<char>('a' + (x >> 16) % 26);
  }
  kxtest::write_file(env.logs / "kestrix.log", big);
  kxtest::write_file(env.logs / "startup.log", "started\n");
  ServerManagerWindow w;
  kxtest::RecordedDialogs boxes;
  boxes.install(w);
  press_export(w);
  press_export(w);
  press_export(w);
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return boxes.boxes.size() == 3; }, 60s));
  for (const auto& b : boxes.boxes) EXPECT_EQ(b.kind, "info") << b.text;
  // Exports in one second share one name; whichever finished last left its archive there.
  const auto archives = archives_in(env.logs);
  ASSERT_FALSE(archives.empty());
  for (const auto& a : archives) {
    SCOPED_TRACE(a.string());
    ASSERT_EQ(a.extension(), ".zip") << "a temporary file was left behind";
    const auto members = read_archive(a);
    ASSERT_EQ(members.size(), 3u);  // the two logs and config.json
    EXPECT_EQ(members[0].name, "kestrix.log");
    EXPECT_EQ(members[0].content, big);
    EXPECT_EQ(members[1].content, "started\n");
  }
}

}  // namespace

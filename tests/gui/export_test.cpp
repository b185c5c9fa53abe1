// "Export zip": the archive is read back with libzip and checked member by member.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gui/window/app_window.hpp"
#include "gui/window_support.hpp"
#include "support/planted.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using gui::ServerManagerWindow;

struct Member {
  std::string name;
  std::string content;
  std::time_t mtime;
  int method;
};

// Every member in archive order; fails the test when the archive cannot be read.
std::vector<Member> read_archive(const fs::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  EXPECT_NE(z, nullptr) << path << ": libzip error " << code;
  if (!z) return {};
  std::vector<Member> out;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st), 0);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    out.push_back({st.name, content, st.mtime, st.comp_method});
  }
  zip_discard(z);
  return out;
}

// Sets a file's modification time to a local time on an even second (ZIP keeps two-second steps).
std::time_t set_mtime(const fs::path& p, int year, int mon, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  const timespec times[2] = {{t, 0}, {t, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  return t;
}

// Archives and anything left of writing them.
std::vector<fs::path> archives_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("kestrix-debug-")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void press_export(ServerManagerWindow& w) { probe(w).root.call({probe(w)._tab_logs + ".bar.export", "invoke"}); }

TEST(DebugExport, ArchiveHoldsLogsSummaryAndConfigInOrder) {
  kxtest::TempDir other;
  kxtest::WindowEnv env;
  // A configuration file of another name, set through the environment, is stored as config.json.
  const fs::path config = other / "server-settings.json";
  kxtest::write_file(config, R"({"server": {"port": )" + std::to_string(env.port) + "}}");
  env.vars.set("KESTRIX_CONFIG_FILE", config.c_str());

  const std::vector<std::pair<std::string, std::string>> files = {
      {"zeta.log", "last of the others\n"},   {"kestrix.log", std::string(200000, 'k') + "\nend\n"},
      {"alpha.log", "first of the others\n"}, {"server-manager-watchdog.log", "freeze detected\n"},
      {"install.log", "installed\n"},         {"post-install-summary.txt", "summary\n"},
      {"notes.txt", "not exported\n"},
  };
  std::vector<std::time_t> times;
  int sec = 2;
  for (const auto& [name, content] : files) {
    kxtest::write_file(env.logs / name, content);
    times.push_back(set_mtime(env.logs / name, 2021, 3, 4, 5, 6, sec));
    sec += 2;
  }
  const std::time_t config_time = set_mtime(config, 2020, 11, 12, 13, 14, 16);
  fs::create_directories(env.logs / "folder.log");                     // listed as a log, but no file
  kxtest::write_file(env.logs / "hang-dumps" / "hang-1.txt", "dump");  // not in the archive
  kxtest::write_file(env.logs / "kestrix-debug-20000101-000000.zip", "older archive");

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
  EXPECT_EQ(names, (std::vector<std::string>{"install.log", "kestrix.log", "alpha.log", "server-manager-watchdog.log",
                                             "zeta.log", "post-install-summary.txt", "config.json"}));
  for (const auto& mem : members) {
    SCOPED_TRACE(mem.name);
    EXPECT_EQ(mem.method, ZIP_CM_DEFLATE);
    if (mem.name == "config.json") {
      EXPECT_EQ(mem.content, kxtest::read_file(config));
      EXPECT_EQ(mem.mtime, config_time);
      continue;
    }
    EXPECT_EQ(mem.content, kxtest::read_file(env.logs / mem.name));
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].first == mem.name) {
        EXPECT_EQ(mem.mtime, times[i]);
      }
    }
  }
  // The large log really was compressed.
  zip_stat_t st;
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zip_stat(z, "kestrix.log", 0, &st), 0);
  EXPECT_LT(st.comp_size, st.size / 10);
  zip_discard(z);
}

TEST(DebugExport, NothingToPackStillWritesAnEmptyArchive) {
  kxtest::WindowEnv env;
  fs::remove(env.config);
  ServerManagerWindow w;
  kxtest::RecordedDialogs boxes;
  boxes.install(w);
  // A folder that does not exist yet is made, parents included.
  const fs::path logs = env.logs;
  fs::remove_all(logs);
  press_export(w);
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return !boxes.boxes.empty(); }, 20s));
  ASSERT_EQ(boxes.boxes[0].kind, "info") << boxes.boxes[0].text;
  const fs::path archive = boxes.boxes[0].text.substr(std::string("Created:\n").size());
  ASSERT_TRUE(fs::is_regular_file(archive));
  EXPECT_TRUE(read_archive(archive).empty());
  EXPECT_EQ(archives_in(logs), std::vector<fs::path>{archive}) << "no temporary file is left behind";
  // Like any file we make, not private as a temporary file is.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(archive).permissions()) & 0777, 0666 & ~mask);
}

// Whatever else may write the logs folder plants there is left out without a word: links (to
// the operator's files), a FIFO, a socket and a terminal that cannot be opened. The configuration
// file is the operator's own path and is followed when it is a link, as the manager follows it
// when it reads it, but only to a regular file.
TEST(DebugExport, LinksAndOtherNonFilesAreLeftOut) {
  kxtest::TempDir elsewhere;
  kxtest::WindowEnv env;
  const fs::path secret = elsewhere / "private.txt";
  kxtest::write_file(secret, "the operator's secret\n");
  kxtest::write_file(env.logs / "kestrix.log", "served\n");
  fs::create_symlink(secret, env.logs / "leak.log");
  fs::create_symlink(secret, env.logs / "post-install-summary.txt");
  ASSERT_EQ(::mkfifo((env.logs / "pipe.log").c_str(), 0600), 0);  // would block a plain open
  kxtest::PlantedSocket socket(env.logs / "socket.log");          // refuses every open
  kxtest::LockedTerminal terminal;
  if (!kxtest::plant_device(env.logs / "tty.log", terminal.device())) {
    std::printf("[  NOTE    ] no terminal node planted: making one needs root\n");
  }

  // The window reads its configuration through a link, as deployments commonly lay it out; the
  // link is then pointed elsewhere before each export.
  const fs::path real_config = elsewhere / "deployed-config.json";
  fs::copy_file(env.config, real_config);
  const std::time_t config_time = set_mtime(real_config, 2020, 11, 12, 13, 14, 16);
  const fs::path config_link = elsewhere / "config.json";
  fs::create_symlink(real_config, config_link);
  env.vars.set("KESTRIX_CONFIG_FILE", config_link.c_str());
  ServerManagerWindow w;
  kxtest::RecordedDialogs boxes;
  boxes.install(w);

  ASSERT_EQ(::mkfifo((elsewhere / "config-fifo").c_str(), 0600), 0);
  kxtest::PlantedSocket config_socket(elsewhere / "config-socket");
  struct Case {
    const char* what;
    const char* target;  // of the configuration file's link
    bool exported;
  };
  for (const Case& c :
       {Case{"link to a file", "deployed-config.json", true}, Case{"link to a FIFO", "config-fifo", false},
        Case{"link to a socket", "config-socket", false}, Case{"dangling link", "gone.json", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove(config_link);
    fs::create_symlink(elsewhere / c.target, config_link);
    boxes.boxes.clear();
    press_export(w);
    ASSERT_TRUE(kxtest::pump_until(
        w, [&] { return !boxes.boxes.empty(); }, 20s));
    ASSERT_EQ(boxes.boxes[0].kind, "info") << boxes.boxes[0].text;
    const fs::path archive = boxes.boxes[0].text.substr(std::string("Created:\n").size());
    std::vector<std::string> names;
    for (const auto& mem : read_archive(archive)) {
      names.push_back(mem.name);
      EXPECT_EQ(mem.content.find("secret"), std::string::npos) << mem.name;
      if (mem.name == "config.json") {
        EXPECT_EQ(mem.content, kxtest::read_file(real_config));
        EXPECT_EQ(mem.mtime, config_time) << "the file's own time, not the link's";
      }
    }
    std::vector<std::string> expected{"kestrix.log"};
    if (c.exported) expected.push_back("config.json");
    EXPECT_EQ(names, expected);
  }
}

// A log written faster than it is compressed is taken as it was when the export opened it; the
// export neither follows it as it grows nor fails.
TEST(DebugExport, ALogThatGrowsDuringTheExportIsTakenAsItWasWhenOpened) {
  kxtest::WindowEnv env;
  std::string start;  // pseudo-random, so that deflate has work to do
  unsigned x = 54321;
  for (int i = 0; i < 8'000'000; ++i) {
    x = x * 1103515245u + 12345u;
    start += static_cast<char>('a' + (x >> 16) % 26);
  }
  const fs::path log = env.logs / "kestrix.log";
  kxtest::write_file(log, start);
  ServerManagerWindow w;
  kxtest::RecordedDialogs boxes;
  boxes.install(w);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The archive's temporary file appears once every member has been looked at.
    if (!kxtest::wait_until([&] { return stop || !archives_in(env.logs).empty(); }, 20s)) return;
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string chunk(1 << 20, 'X');
    // Bounded, so that an export that follows the growth ends too, with more than it opened.
    for (int i = 0; fd >= 0 && !stop && i < 128; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    }
    if (fd >= 0) ::close(fd);
  });
  press_export(w);
  const bool done = kxtest::pump_until(
      w, [&] { return !boxes.boxes.empty(); }, 60s);
  stop = true;
  writer.join();
  ASSERT_TRUE(done);
  ASSERT_EQ(boxes.boxes[0].kind, "info") << boxes.boxes[0].text;
  const fs::path archive = boxes.boxes[0].text.substr(std::string("Created:\n").size());
  EXPECT_GT(fs::file_size(log), start.size()) << "the log did not grow during the export";
  const auto members = read_archive(archive);
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members[0].name, "kestrix.log");
  EXPECT_EQ(members[0].content.size(), start.size());
  EXPECT_TRUE(members[0].content == start) << "the bytes the log had when it was opened";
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

// The debug archive written without a window: read back with libzip and checked member by member.

#include "gui/window/debug_archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/archive_support.hpp"
#include "support/planted.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using gui::DebugArchive;
using kxtest::archives_in;
using kxtest::read_archive;
using kxtest::set_mtime;

// A logs folder and a configuration file of the manager's, as the configuration record names them.
struct Install {
  kxtest::TempDir dir;
  monitor_config::MonitorConfig cfg;
  explicit Install(kxtest::TempDir::Reach reach = kxtest::TempDir::Reach::owner) : dir("kxtest", reach) {
    cfg.logs_dir = dir / "logs";
    cfg.config_file = dir / "data" / "config.json";
    fs::create_directories(cfg.logs_dir);
    kxtest::write_file(cfg.config_file, R"({"server": {"port": 8080}})");
  }
  const fs::path& logs() const { return cfg.logs_dir; }

  // The archive written; fails the test when there is none.
  fs::path write() const {
    const DebugArchive a = gui::write_debug_archive(cfg);
    EXPECT_TRUE(a.path) << a.error;
    EXPECT_EQ(a.error, "");
    return a.path.value_or(fs::path());
  }
};

TEST(DebugArchive, HoldsLogsSummaryAndConfigInOrder) {
  kxtest::TempDir other;
  Install in;
  // A configuration file of another name is stored as config.json.
  in.cfg.config_file = other / "server-settings.json";
  kxtest::write_file(in.cfg.config_file, R"({"server": {"port": 8080}})");
  const fs::path config = in.cfg.config_file;

  const std::vector<std::pair<std::string, std::string>> files = {
      {"zeta.log", "last of the others\n"},   {"kestrix.log", std::string(200000, 'k') + "\nend\n"},
      {"alpha.log", "first of the others\n"}, {"server-manager-watchdog.log", "freeze detected\n"},
      {"install.log", "installed\n"},         {"post-install-summary.txt", "summary\n"},
      {"notes.txt", "not exported\n"},
  };
  std::vector<std::time_t> times;
  int sec = 2;
  for (const auto& [name, content] : files) {
    kxtest::write_file(in.logs() / name, content);
    times.push_back(set_mtime(in.logs() / name, 2021, 3, 4, 5, 6, sec));
    sec += 2;
  }
  const std::time_t config_time = set_mtime(config, 2020, 11, 12, 13, 14, 16);
  fs::create_directories(in.logs() / "folder.log");                     // listed as a log, but no file
  kxtest::write_file(in.logs() / "hang-dumps" / "hang-1.txt", "dump");  // not in the archive
  kxtest::write_file(in.logs() / "kestrix-debug-20000101-000000.zip", "older archive");

  const fs::path archive = in.write();
  EXPECT_TRUE(std::regex_match(archive.string(), std::regex(".*/kestrix-debug-[0-9]{8}-[0-9]{6}\\.zip"))) << archive;
  EXPECT_EQ(archive.parent_path(), in.logs());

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
    EXPECT_EQ(mem.content, kxtest::read_file(in.logs() / mem.name));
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

TEST(DebugArchive, NothingToPackStillWritesAnEmptyArchive) {
  Install in;
  fs::remove(in.cfg.config_file);
  // A folder that does not exist yet is made, parents included.
  fs::remove_all(in.logs());
  in.cfg.logs_dir = in.dir / "not" / "yet" / "logs";
  const fs::path archive = in.write();
  ASSERT_TRUE(fs::is_regular_file(archive));
  EXPECT_TRUE(read_archive(archive).empty());
  EXPECT_EQ(archives_in(in.logs()), std::vector<fs::path>{archive}) << "no temporary file is left behind";
  // Like any file we make, not private as a temporary file is.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(archive).permissions()) & 0777, 0666 & ~mask);
}

// Whatever else may write the logs folder plants there is left out without a word: links (to
// the operator's files), a FIFO, a socket and a terminal that cannot be opened. The configuration
// file is the operator's own path and is followed when it is a link, as the manager follows it
// when it reads it, but only to a regular file.
TEST(DebugArchive, LinksAndOtherNonFilesAreLeftOut) {
  kxtest::TempDir elsewhere;
  Install in;
  const fs::path secret = elsewhere / "private.txt";
  kxtest::write_file(secret, "the operator's secret\n");
  kxtest::write_file(in.logs() / "kestrix.log", "served\n");
  fs::create_symlink(secret, in.logs() / "leak.log");
  fs::create_symlink(secret, in.logs() / "post-install-summary.txt");
  ASSERT_EQ(::mkfifo((in.logs() / "pipe.log").c_str(), 0600), 0);  // would block a plain open
  kxtest::PlantedSocket socket(in.logs() / "socket.log");          // refuses every open
  kxtest::LockedTerminal terminal;
  if (!kxtest::plant_device(in.logs() / "tty.log", terminal.device())) {
    std::printf("[  NOTE    ] no terminal node planted: making one needs root\n");
  }

  // The configuration is read through a link, as deployments commonly lay it out; the link is
  // then pointed elsewhere before each export.
  const fs::path real_config = elsewhere / "deployed-config.json";
  fs::copy_file(in.cfg.config_file, real_config);
  const std::time_t config_time = set_mtime(real_config, 2020, 11, 12, 13, 14, 16);
  const fs::path config_link = elsewhere / "config.json";
  fs::create_symlink(real_config, config_link);
  in.cfg.config_file = config_link;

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
    const fs::path archive = in.write();
    ASSERT_FALSE(archive.empty());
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

// A file that is there but may not be read fails the export, naming it, and leaves nothing
// behind: unlike a missing one, it is a file the archive should have held.
TEST(DebugArchive, ALogThatCannotBeReadFailsTheExport) {
  Install in(kxtest::TempDir::Reach::everyone);
  const fs::path log = in.logs() / "kestrix.log";
  kxtest::write_file(log, "private\n");
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  fs::permissions(in.logs(), fs::perms::all);  // the archive is written there
  const std::string error = kxtest::run_unprivileged([&] {
    if (::access(log.c_str(), R_OK) == 0) return std::string("(readable)");
    const DebugArchive a = gui::write_debug_archive(in.cfg);
    return a.path ? "(written) " + a.path->string() : a.error;
  });
  if (error == "(readable)") GTEST_SKIP() << "the log stays readable to this user";
  EXPECT_NE(error.find(log.string()), std::string::npos) << error;
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  EXPECT_EQ(archives_in(in.logs()), std::vector<fs::path>{}) << "nothing is left of the failed export";
}

// A log written faster than it is compressed is taken as it was when the export opened it; the
// export neither follows it as it grows nor fails.
TEST(DebugArchive, ALogThatGrowsDuringTheExportIsTakenAsItWasWhenOpened) {
  Install in;
  std::string start;  // pseudo-random, so that deflate has work to do
  unsigned x = 54321;
  for (int i = 0; i < 8'000'000; ++i) {
    x = x * 1103515245u + 12345u;
    start += static_cast<char>('a' + (x >> 16) % 26);
  }
  const fs::path log = in.logs() / "kestrix.log";
  kxtest::write_file(log, start);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The archive's temporary file appears once every member has been looked at.
    if (!kxtest::wait_until([&] { return stop || !archives_in(in.logs()).empty(); }, 20s)) return;
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string chunk(1 << 20, 'X');
    // Bounded, so that an export that follows the growth ends too, with more than it opened.
    for (int i = 0; fd >= 0 && !stop && i < 128; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    }
    if (fd >= 0) ::close(fd);
  });
  const DebugArchive written = gui::write_debug_archive(in.cfg);
  stop = true;
  writer.join();
  ASSERT_TRUE(written.path) << written.error;
  const fs::path archive = *written.path;
  EXPECT_GT(fs::file_size(log), start.size()) << "the log did not grow during the export";
  const auto members = read_archive(archive);
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members[0].name, "kestrix.log");
  EXPECT_EQ(members[0].content.size(), start.size());
  EXPECT_TRUE(members[0].content == start) << "the bytes the log had when it was opened";
}

TEST(DebugArchive, AFolderThatCannotBeMadeIsTheFailure) {
  Install in;
  const fs::path blocker = in.dir / "not-a-folder";
  kxtest::write_file(blocker, "x");
  in.cfg.logs_dir = blocker / "logs";
  const DebugArchive a = gui::write_debug_archive(in.cfg);
  EXPECT_FALSE(a.path);
  EXPECT_NE(a.error.find("not-a-folder"), std::string::npos) << a.error;
}

}  // namespace

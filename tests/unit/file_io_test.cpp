#include "common/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "support/planted.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileIo, AppendCreatesAndAppends) {
  kxtest::TempDir dir;
  const fs::path log = dir / "a.log";
  EXPECT_TRUE(file_io::append_file(log, "one\n"));
  EXPECT_TRUE(file_io::append_file(log, "two\n"));
  EXPECT_EQ(kxtest::read_file(log), "one\ntwo\n");
  EXPECT_FALSE(file_io::append_file(dir / "missing" / "a.log", "x")) << "the folder is not made";
}

// Anything but a regular file in a log's place, planted by whoever else may write the folder,
// is a failed write that never blocks: a link is never followed (the file it points at is
// neither changed nor made), and a FIFO, socket, device or folder is left as it is.
TEST(FileIo, AppendRefusesAnythingButARegularFileInItsPlace) {
  struct Case {
    const char* what;
    // Puts the thing at `log`; may use `victim`, a file beside it; false skips the row.
    std::function<bool(const fs::path& log, const fs::path& victim)> plant;
  };
  std::optional<kxtest::PlantedSocket> socket;
  int fifo_reader = -1;
  const Case cases[] = {
      {"link to a file",
       [](const fs::path& log, const fs::path& victim) {
         kxtest::write_file(victim, "untouched\n");
         fs::create_symlink(victim, log);
         return true;
       }},
      {"dangling link",
       [](const fs::path& log, const fs::path& victim) {
         fs::create_symlink(victim, log);
         return true;
       }},
      {"FIFO without a reader", [](const fs::path& log, const fs::path&) { return ::mkfifo(log.c_str(), 0600) == 0; }},
      {"FIFO with a reader",
       [&](const fs::path& log, const fs::path&) {
         if (::mkfifo(log.c_str(), 0600) != 0) return false;
         fifo_reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         return fifo_reader >= 0;
       }},
      {"Unix socket",
       [&](const fs::path& log, const fs::path&) {
         socket.emplace(log);
         return true;
       }},
      {"device", [](const fs::path& log, const fs::path&) { return kxtest::plant_device(log, kxtest::null_device()); }},
      {"folder", [](const fs::path& log, const fs::path&) { return fs::create_directory(log); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kxtest::TempDir dir;
    const fs::path log = dir / "server-manager-watchdog.log";
    const fs::path victim = dir / "victim.txt";
    if (!c.plant(log, victim)) {
      ASSERT_EQ(errno, EPERM) << std::strerror(errno);
      std::printf("[  SKIPPED ] %s: cannot be planted without root\n", c.what);
      continue;
    }
    const fs::file_type planted = fs::symlink_status(log).type();
    const bool victim_existed = fs::exists(victim);
    auto write = std::async(std::launch::async, [&] { return file_io::append_file(log, "appended\n"); });
    int release = -1;
    if (write.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the write blocked";
      // A reader lets the blocked open through, so that the test can end; it stays open until
      // the write is done.
      release = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    EXPECT_FALSE(write.get());
    if (release >= 0) ::close(release);
    EXPECT_EQ(fs::symlink_status(log).type(), planted);
    EXPECT_EQ(fs::exists(victim), victim_existed) << "the link's target is not made";
    if (victim_existed) {
      EXPECT_EQ(kxtest::read_file(victim), "untouched\n");
    }
    if (fifo_reader >= 0) {
      char buf[64];
      EXPECT_LE(::read(fifo_reader, buf, sizeof buf), 0) << "nothing reaches the reader";
      ::close(fifo_reader);
      fifo_reader = -1;
    }
    socket.reset();
  }
}

}  // namespace

#include "common/file_io.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(FileIo, AppendCreatesAndAppends) {
  kxtest::TempDir dir;
  const fs::path log = dir / "a.log";
  EXPECT_TRUE(file_io::append_file(log, "one\n"));
  EXPECT_TRUE(file_io::append_file(log, "two\n"));
  EXPECT_EQ(kxtest::read_file(log), "one\ntwo\n");
  EXPECT_FALSE(file_io::append_file(dir / "missing" / "a.log", "x")) << "the folder is not made";
}

// A link in a log's place, planted by whoever else may write the folder, is never followed:
// the write fails and the file it points at is neither changed nor made.
TEST(FileIo, AppendRefusesALinkInTheFilesPlace) {
  struct Case {
    const char* what;
    bool target_exists;
  };
  for (const Case& c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
    SCOPED_TRACE(c.what);
    kxtest::TempDir dir;
    const fs::path target = dir / "victim.txt";
    if (c.target_exists) kxtest::write_file(target, "untouched\n");
    fs::create_symlink(target, dir / "server-manager-watchdog.log");
    EXPECT_FALSE(file_io::append_file(dir / "server-manager-watchdog.log", "appended\n"));
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(kxtest::read_file(target), "untouched\n");
    }
  }
}

}  // namespace

// The tests' temporary folder: whatever a test did to the rights inside it, it goes at the end,
// and it leaves alone what links inside it lead to.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/scoped_env.hpp"
#include "support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;

// As an unprivileged user, whom the rights bind (root may remove anything).
TEST(TempDir, GoesWithFoldersATestTookItsOwnRightsFromAndLeavesLinkTargetsAlone) {
  const std::string got = kxtest::run_unprivileged([] {
    kxtest::ScopedEnv vars;
    vars.set("TMPDIR", "/tmp");  // the test process's own may be root's alone
    kxtest::TempDir outside;
    const fs::path target = outside / "target";
    kxtest::write_file(target, "x");
    fs::permissions(target, fs::perms::owner_read);
    fs::path kept;
    {
      kxtest::TempDir dir;
      kept = dir.path();
      kxtest::write_file(dir / "locked" / "inner" / "file", "x");
      fs::permissions(dir / "locked" / "inner", fs::perms::none);
      fs::permissions(dir / "locked", fs::perms::owner_read);
      fs::create_symlink(target, dir / "link");
    }
    std::error_code ec;
    std::string out = fs::exists(kept, ec) ? "left behind" : "gone";
    struct stat st {};
    out += ::stat(target.c_str(), &st) == 0 && (st.st_mode & 07777) == S_IRUSR ? ", target kept" : ", target changed";
    // What the assertion below would leave behind, were the folder still there.
    fs::permissions(kept / "locked", fs::perms::owner_all, ec);
    fs::permissions(kept / "locked" / "inner", fs::perms::owner_all, ec);
    fs::remove_all(kept, ec);
    return out;
  });
  EXPECT_EQ(got, "gone, target kept");
}

}  // namespace

// The test host itself: a test process that ends without its destructor (a crash, a child that
// ends with _exit) leaves nothing of the host's private bus in /tmp.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/scoped_env.hpp"
#include "support/sni_host.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Run only by the test below, in a process of its own: writes its bus's address and ends at
// once, its host still up.
TEST(SniHostChild, EndsWithItsBusUp) {
  const char* out = std::getenv("KX_SNI_CHILD_OUT");
  if (out == nullptr) GTEST_SKIP() << "only run by another test";
  kxtest::SniHost host;
  kxtest::write_file(out, host.bus_address());
  std::_Exit(0);
}

TEST(SniHost, LeavesNothingInTmpWhenItsProcessEndsWithoutItsDestructor) {
  kxtest::TempDir dir;
  const fs::path out = dir.path() / "address";
  const std::string self = fs::read_symlink("/proc/self/exe");
  std::string exe = self;
  std::string filter = "--gtest_filter=SniHostChild.EndsWithItsBusUp";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  int rc = -1;
  {
    kxtest::ScopedEnv child;
    child.set("KX_SNI_CHILD_OUT", out.c_str());
    rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ);
  }
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // unix:path=/tmp/<entry>[/...],guid=...: the entry in /tmp is what the host made.
  const std::string address = kxtest::read_file(out);
  const std::string prefix = "unix:path=/tmp/";
  ASSERT_TRUE(address.starts_with(prefix)) << address;
  const std::string rest = address.substr(prefix.size());
  const fs::path entry = fs::path("/tmp") / rest.substr(0, rest.find_first_of("/,"));
  EXPECT_TRUE(kxtest::wait_until([&] { return !fs::exists(fs::symlink_status(entry)); }, 10s))
      << entry << " is still there";
}

}  // namespace

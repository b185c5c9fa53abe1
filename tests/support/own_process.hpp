#pragma once
// Runs the test case under way again, alone, in a fresh process of this test program: for a case
// that needs what only a process of its own has, such as the first reading of a process-wide
// figure, or a toolkit that has never connected to an X server. ctest runs every case in a
// process of its own anyway; a whole run of the program in one process needs this.
//
//   TEST(Suite, Case) {
//     if (kxtest::rerun_in_own_process()) return;  // done: the fresh process ran it
//     ...                                           // the case, in the fresh process
//   }

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kxtest {

// The full name of the case under way, as --gtest_filter takes it.
inline std::string current_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

// In the process the case started in: runs it in a fresh process, makes that run's failure
// this case's failure (its skip this case's skip), and answers true. In the fresh process:
// answers false, and the case goes on there.
inline bool rerun_in_own_process() {
  static const char* const MARK = "KX_OWN_PROCESS";
  const std::string name = current_test_name();
  const char* mark = std::getenv(MARK);
  if (mark && name == mark) return false;

  std::fflush(stdout);
  std::fflush(stderr);
  TempDir dir("kx-own-process");
  const std::string out = (dir / "output").string();
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + name;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = -1;
  {
    ScopedEnv child;
    child.set(MARK, name.c_str());
    rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
  }
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start a process of its own for " << name << ": errno " << rc;
    return true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string output = read_file(out);
  const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (passed && output.find("[  SKIPPED ] " + name + " (") != std::string::npos) {
    [&] { GTEST_SKIP() << "skipped in its own process:\n" << output; }();
  } else if (!passed || output.find("[       OK ] " + name + " (") == std::string::npos) {
    ADD_FAILURE() << name << " failed in a process of its own (wait status " << status << "):\n" << output;
  }
  return true;
}

}  // namespace kxtest

#pragma once
// Runs the test case under way again, alone, in a fresh process of this test program: for a case
// that needs what only a process of its own has, such as the first reading of a process-wide
// figure, or a toolkit that has never connected to an X server, or for one that runs whole as an
// unprivileged user. ctest runs every case in a process of its own anyway; a whole run of the
// program in one process needs this.
//
//   TEST(Suite, Case) {
//     if (kxtest::rerun_in_own_process()) return;  // done: the fresh process ran it
//     ...                                           // the case, in the fresh process
//   }

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

extern char** environ;

namespace kxtest {

// The full name of the case under way, as --gtest_filter takes it.
inline std::string current_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

inline constexpr const char* kOwnProcessMark = "KX_OWN_PROCESS";

// Whether this is the fresh process that rerun_in_own_process started for the case under way.
inline bool in_own_process() {
  const char* mark = std::getenv(kOwnProcessMark);
  return mark && current_test_name() == mark;
}

// Who the fresh process runs as: this process's user, or "nobody" (support/unprivileged.hpp)
// when this process is root (one that is not is unprivileged already).
enum class As { this_user, nobody };

// In the process the case started in: runs it in a fresh process, makes that run's failure
// this case's failure (its skip this case's skip), and answers true. In the fresh process:
// answers false, and the case goes on there. Each of `env` ("NAME=value") is set in the fresh
// process's environment, in place of what this one has under that name.
inline bool rerun_in_own_process(As as = As::this_user, const std::vector<std::string>& env = {}) {
  const std::string MARK = kOwnProcessMark;
  const std::string name = current_test_name();
  if (in_own_process()) return false;

  const bool drop = as == As::nobody && ::geteuid() == 0;
  // Everything the child needs is made here: between fork and exec it may only make system calls.
  TempDir dir("kx-own-process");
  const std::string out_path = (dir / "output").string();
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ADD_FAILURE() << "cannot make the output file of " << name << "'s own process";
    return true;
  }
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + name;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  const auto replaced = [&](const std::string& entry) {
    for (const auto& given : env) {
      if (entry.starts_with(given.substr(0, given.find('=')) + "=")) return true;
    }
    return false;
  };
  std::vector<std::string> env_entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.starts_with(MARK + "=") || (drop && entry.starts_with("TMPDIR=")) || replaced(entry)) continue;
    env_entries.push_back(entry);
  }
  env_entries.insert(env_entries.end(), env.begin(), env.end());
  env_entries.push_back(MARK + "=" + name);
  // This process's temporary folder may be one only its user can enter.
  if (drop) env_entries.push_back("TMPDIR=/tmp");
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    if (drop && !become_nobody()) ::_exit(125);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start a process of its own for " << name << ": " << std::strerror(errno);
    return true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string output = read_file(out_path);
  const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (passed && output.find("[  SKIPPED ] " + name + " (") != std::string::npos) {
    [&] { GTEST_SKIP() << "skipped in its own process:\n" << output; }();
  } else if (!passed || output.find("[       OK ] " + name + " (") == std::string::npos) {
    ADD_FAILURE() << name << " failed in a process of its own (wait status " << status << "):\n" << output;
  }
  return true;
}

}  // namespace kxtest

// What the running program is: its executable and how it starts itself again (also once an
// update has replaced its file), and its file-creation mask.

#include "platform/this_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "monitor_config.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "server_backend/control.hpp"
#include "server_backend/docker.hpp"
#include "support/in_child.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* CHILD_REPORT = "KX_EXECUTABLE_REPORT";

// Whether this program, started again as running_program(), is this very program: it lists its
// own tests.
std::string runs_itself() {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return "no pipes";
  platform::Fd out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);
  platform::SpawnOptions options;
  options.args = {"again", "--gtest_list_tests", "--gtest_filter=ExecutableChild.*"};
  options.program = platform::running_program();
  options.descriptors = {{out_w.get(), 1}, {err_w.get(), 2}};
  const platform::SpawnResult started = platform::spawn(options);
  if (started.pid < 0) return "cannot start itself: " + started.error;
  out_w.reset();
  err_w.reset();
  const platform::ChildOutput o = platform::wait_for_child(started.pid, std::move(out_r), std::move(err_r),
                                                           std::chrono::steady_clock::now() + 60s, {1 << 20, 1 << 20});
  if (o.exit_code != 0 || o.out.find("ReportsItsPlace") == std::string::npos) return "ran another program: " + o.err;
  return "runs itself";
}

// Run by AReplacedProgramStillFindsItsFolder in a copy of this program: once its standard
// input ends, writes what it finds of its own place to the file named in KX_EXECUTABLE_REPORT,
// a line each.
TEST(ExecutableChild, ReportsItsPlace) {
  const char* report = std::getenv(CHILD_REPORT);
  if (report == nullptr) GTEST_SKIP() << "only run by another test";
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::ofstream out(report);
  const auto exe = platform::executable_path();
  out << (exe ? exe->string() : "(none)") << "\n";
  out << monitor_config::sys_executable_dir().string() << "\n";
  monitor_config::MonitorConfig cfg;
  cfg.install_dir = fs::path(report).parent_path() / "empty";
  try {
    out << server_backend::_server_exe(cfg).string() << "\n";
  } catch (const server_backend::ServerNotFound&) {
    out << "(not found)\n";
  }
  const auto compose = server_backend::find_docker_compose_file(cfg.install_dir / "install");
  out << (compose ? compose->string() : "(not found)") << "\n";
  out << runs_itself() << "\n";
}

// The program running from a folder, as the manager runs from its install: its file is then
// replaced the way an update does it, with another file renamed over it. Every lookup made from
// the program's own place still finds that place: the install folder above it, a server beside
// it, a compose file above its folder; and the program it starts as itself is still itself.
TEST(ExecutablePath, AReplacedProgramStillFindsItsFolder) {
  kxtest::TempDir dir;
  const fs::path bin = dir / "kx" / "bin";
  fs::create_directories(bin);
  const fs::path exe = bin / "manager";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::error_code ec;
  fs::create_hard_link(self, exe, ec);  // cheaper than a copy of this big program
  if (ec) fs::copy_file(self, exe);
  kxtest::write_file(bin / "Kestrix", "a server");
  kxtest::write_file(dir / "kx" / "docker-compose.yml", "services: {}\n");
  fs::create_directories(dir / "empty" / "install");
  const fs::path report = dir / "report.txt";

  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, go[0], 0);
  std::string program = exe.string(), filter = "--gtest_filter=ExecutableChild.ReportsItsPlace";
  char* argv[] = {program.data(), filter.data(), nullptr};
  std::vector<std::string> env{std::string(CHILD_REPORT) + "=" + report.string()};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(go[0]);
  ASSERT_EQ(rc, 0) << std::strerror(rc);

  // Replaced only once the child runs the program from its place.
  const fs::path link = "/proc/" + std::to_string(pid) + "/exe";
  kxtest::wait_until([&] { return fs::read_symlink(link, ec) == exe; }, 10s);
  EXPECT_EQ(fs::read_symlink(link, ec), exe) << "the child did not start the program";
  kxtest::write_file(dir / "update", "the new program");
  fs::rename(dir / "update", exe);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  std::ifstream in(report);
  std::string found_exe, install, server, compose, itself;
  std::getline(in, found_exe);
  std::getline(in, install);
  std::getline(in, server);
  std::getline(in, compose);
  std::getline(in, itself);
  EXPECT_EQ(fs::path(found_exe).parent_path(), bin) << found_exe;
  EXPECT_EQ(install, (dir / "kx").string());
  EXPECT_EQ(server, (bin / "Kestrix").string());
  EXPECT_EQ(compose, (dir / "kx" / "docker-compose.yml").string());
  EXPECT_EQ(itself, "runs itself");
}

TEST(ExecutablePath, NamesTheRunningProgram) {
  const auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute()) << *exe;
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe")) << *exe;
}

// Read in a child of its own, since the mask belongs to the whole process.
TEST(ProcessUmask, ReadsTheMaskWithoutChangingIt) {
  for (const mode_t mask : {022, 077, 0, 0157}) {
    SCOPED_TRACE(mask);
    const kxtest::ChildResult r = kxtest::run_in_child([mask] {
      ::umask(mask);
      const unsigned read = platform::process_umask();
      const mode_t after = ::umask(0);
      return std::to_string(read) + " " + std::to_string(after);
    });
    ASSERT_TRUE(r.ok()) << r.out;
    EXPECT_EQ(r.out, std::to_string(mask) + " " + std::to_string(mask));
  }
}

}  // namespace

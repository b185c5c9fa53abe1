// The manager executable run as a real process. Each test has a network namespace of its own
// (tests/support/netns), so the guard's port is free unless the test holds it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "entry/expected_texts.hpp"
#include "support/failing_syscall.hpp"
#include "support/loopback_udp.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int PORT = 14559;
const std::string TAG = "KX_MGR_ACTIVATE";
const std::string MANAGER = KX_BINARY_DIR "/bin/ZozuvivUzazarUvidizo";
using kxtest::USAGE;
const std::string ALREADY_RUNNING = "INFO root: Server Manager is already running — activating existing window.\n";

struct Outcome {
  int status = -1;
  std::string out, err;
};

struct FailingCall {
  long nr;
  int err;
};

// Runs the manager (the executable `exe`) with `args`, extra environment entries and optionally
// one failing system call; gives it 60 seconds.
Outcome run_manager(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {},
                    std::optional<FailingCall> failing = std::nullopt, const std::string& exe = MANAGER) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (failing && !kxtest::fail_syscall(failing->nr, failing->err)) ::_exit(120);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome o;
  std::string* sinks[] = {&o.out, &o.err};
  int fds[] = {out_pipe[0], err_pipe[0]};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) sinks[i]->append(buf, static_cast<std::size_t>(n));
      else {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) {
      ::kill(pid, SIGKILL);
      ::close(fd);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

std::string shown(const std::vector<std::string>& args) { return ::testing::PrintToString(args); }

TEST(Entry, HelpIsPrintedAndNoManagerIsContacted) {
  kxtest::UdpSocket running;
  ASSERT_TRUE(running.bind(PORT));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"--tray", "--he"}}) {
    const auto r = run_manager(args);
    EXPECT_EQ(r.status, 0) << shown(args) << r.err;
    EXPECT_EQ(r.out, kxtest::HELP);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(running.receive(500ms), std::nullopt) << "the running manager was contacted";
}

TEST(Entry, CommandLineErrorsEndWithStatusTwoAndNoManagerIsContacted) {
  kxtest::UdpSocket running;
  ASSERT_TRUE(running.bind(PORT));
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"--tray=1"}, "argument --tray: ignored explicit argument '1'"},
      {{"--gui", "extra"}, "unrecognized arguments: extra"},
  };
  for (const auto& c : cases) {
    const auto r = run_manager(c.args);
    EXPECT_EQ(r.status, 2) << shown(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, USAGE + "ZozuvivUzazarUvidizo: error: " + c.error + "\n");
  }
  EXPECT_EQ(running.receive(500ms), std::nullopt) << "the running manager was contacted";
}

// A later launch, whatever its switches (by any leading part), sends the tag and ends with 0.
// The port is held by the test, which counts as a running manager too.
TEST(Entry, LaterLaunchSendsTheTagAndEnds) {
  kxtest::UdpSocket running;
  ASSERT_TRUE(running.bind(PORT));
  const std::vector<std::string> cases[] = {{}, {"--mi"}, {"--tr"}, {"--g"}, {"--"}, {"--tray", "--tray", "--gui"}};
  for (const auto& args : cases) {
    const auto r = run_manager(args);
    EXPECT_EQ(r.status, 0) << shown(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, ALREADY_RUNNING) << shown(args);
    EXPECT_EQ(running.receive(5s), TAG) << shown(args);
    EXPECT_EQ(running.receive(100ms), std::nullopt) << "one datagram per launch";
  }
}

// The tag cannot be sent: the warning box, through the stand-in shell, then status 0, also when
// the box cannot be shown.
TEST(Entry, RefusedSendShowsTheWarningBox) {
  kxtest::UdpSocket running;
  ASSERT_TRUE(running.bind(PORT));
  kxtest::TempDir dir("kx-entry");
  const std::string stand_ins = std::string(KX_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  const FailingCall refused_send{SYS_sendto, EPERM};
  for (const std::string code : {"0", "1"}) {
    const auto log = dir / ("wish-" + code);
    const auto r = run_manager({"--tray"}, {{"PATH", stand_ins}, {"KX_WISH_LOG", log}, {"KX_WISH_CODE", code}},
                               refused_send);
    EXPECT_EQ(r.status, 0) << code;
    EXPECT_EQ(r.err, ALREADY_RUNNING);
    std::vector<std::string> args;
    std::string recorded = kxtest::read_file(log);
    for (std::size_t start = 0, end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1)
      args.push_back(recorded.substr(start, end - start));
    ASSERT_GE(args.size(), 3u) << "no box was asked for";
    EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
              (std::vector<std::string>{"Kestrix Server Manager",
                                        "Kestrix Server Manager appears to be running but did not respond.\n"
                                        "\n"
                                        "Check the notification area (click ^ near the clock) for the Kestrix icon,\n"
                                        "or end ZozuvivUzazarUvidizo.exe in Task Manager and try again.",
                                        "48"}));
  }
  EXPECT_EQ(running.receive(200ms), std::nullopt);
}

// The toolkit's script folders beside the executable are pointed at when the toolkit is first
// loaded, not at the start: the warning box shown before then runs with the environment as it was.
TEST(Entry, ScriptFoldersWaitForTheToolkit) {
  namespace fs = std::filesystem;
  kxtest::UdpSocket running;
  ASSERT_TRUE(running.bind(PORT));
  kxtest::TempDir dir("kx-entry");
  fs::create_directory(dir / "tcl");
  fs::create_directory(dir / "tk");
  const fs::path manager = dir / "ZozuvivUzazarUvidizo";
  std::error_code ec;
  fs::create_hard_link(MANAGER, manager, ec);
  if (ec) fs::copy_file(MANAGER, manager);
  fs::create_directory(dir / "bin");
  kxtest::write_file(dir / "bin" / "wish",
                     "#!/bin/sh\nprintf '%s|%s' \"${TCL_LIBRARY-unset}\" \"${TK_LIBRARY-unset}\" > \"$KX_SEEN\"\n");
  fs::permissions(dir / "bin" / "wish", fs::perms::owner_all);
  const auto seen = dir / "seen";
  const auto r = run_manager({"--tray"},
                             {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                              {"KX_SEEN", seen},
                              {"TCL_LIBRARY", "/preset/tcl"},
                              {"TK_LIBRARY", "/preset/tk"}},
                             FailingCall{SYS_sendto, EPERM}, manager);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kxtest::read_file(seen), "/preset/tcl|/preset/tk");
}

// A failure nothing handles (here: no socket for the guard at all) is reported with its type
// and a call trace on standard error, and ends with status 1.
TEST(Entry, UnhandledFailureIsReportedWithStatusOne) {
  const auto r = run_manager({}, {}, FailingCall{SYS_socket, EMFILE});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Call trace"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("std::system_error: socket: Too many open files\n"), std::string::npos) << r.err;
}

}  // namespace

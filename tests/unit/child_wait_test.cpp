// The capped wait for a child's output: what it keeps of each stream, when it kills, and that
// the child is always reaped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Fd;

struct Started {
  pid_t pid = -1;
  Fd out, err;
};

// `script` run by sh, its standard output and error on pipes of ours.
Started start_sh(const std::string& script) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  Started s;
  s.out.reset(out[0]);
  s.err.reset(err[0]);
  const Fd out_w(out[1]), err_w(err[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  std::string sh = "/bin/sh", c = "-c", text = script;
  char* argv[] = {sh.data(), c.data(), text.data(), nullptr};
  const int rc = ::posix_spawn(&s.pid, sh.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  return s;
}

TEST(ChildWait, KeepsWhatTheCapsAllowAndKillsOnlyWhenItMust) {
  struct Case {
    const char* what;
    const char* script;
    platform::OutputCaps caps;
    std::chrono::milliseconds deadline;
    std::string out, err;
    // How it ended: the code it exited with, or the signal that ended it.
    std::optional<int> exit_code, signal;
    bool timed_out, too_much;
  };
  const Case cases[] = {
      {"output, error and status",
       "printf out; printf err >&2; exit 3",
       {100, 100},
       20s,
       "out",
       "err",
       3,
       std::nullopt,
       false,
       false},
      // More than a pipe holds: the rest must still be read, or the child would never end.
      {"error past its cap keeps its first bytes",
       "head -c 300000 /dev/zero | tr '\\0' e >&2; printf done",
       {100, 10},
       20s,
       "done",
       "eeeeeeeeee",
       0,
       std::nullopt,
       false,
       false},
      {"output past its cap",
       "head -c 300000 /dev/zero; exec sleep 60",
       {1000, 100},
       20s,
       "",
       "",
       std::nullopt,
       SIGKILL,
       false,
       true},
      {"the deadline", "printf early; exec sleep 60", {100, 100}, 2s, "early", "", std::nullopt, SIGKILL, true, false},
      // Ended by a signal of its own, not by the wait.
      {"its own signal",
       "printf last; kill -TERM $$",
       {100, 100},
       20s,
       "last",
       "",
       std::nullopt,
       SIGTERM,
       false,
       false},
      // The pipes close before the child ends: the wait goes on until it has ended.
      {"pipes closed before the end",
       "exec >&- 2>&-; sleep 0.3; exit 4",
       {100, 100},
       20s,
       "",
       "",
       4,
       std::nullopt,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Started s = start_sh(c.script);
    ASSERT_GT(s.pid, 0);
    const auto begun = Clock::now();
    const platform::ChildOutput o = platform::wait_for_child(s.pid, std::move(s.out), std::move(s.err),
                                                             begun + c.deadline, c.caps);
    EXPECT_LT(Clock::now() - begun, 15s) << "the wait lasted as long as the child would have";
    if (!c.too_much) {
      EXPECT_EQ(o.out, c.out);
    }
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.timed_out, c.timed_out);
    EXPECT_EQ(o.too_much, c.too_much);
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.signal, c.signal);
    errno = 0;
    EXPECT_EQ(::waitpid(s.pid, nullptr, WNOHANG), -1) << "the child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }
}

// The names a child's end is told by in a reason.
TEST(ChildWait, SignalsGoByTheirNames) {
  EXPECT_EQ(platform::signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(platform::signal_name(SIGXCPU), "SIGXCPU");
  EXPECT_EQ(platform::signal_name(0), "");
  EXPECT_EQ(platform::signal_name(1000), "");
}

}  // namespace

#include "platform/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using platform::Fd;
using platform::SpawnOptions;

struct PipeEnds {
  Fd read, write;
};

PipeEnds make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int wait_for(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs `options` with its standard output into a pipe; what it printed.
std::string output_of(SpawnOptions options) {
  PipeEnds out = make_pipe();
  options.descriptors.emplace_back(out.write.get(), 1);
  const platform::SpawnResult s = platform::spawn(options);
  out.write.reset();
  EXPECT_EQ(s.start_errno, 0);
  if (s.start_errno != 0) return "";
  std::string text = read_to_end(out.read.get());
  wait_for(s.pid);
  return text;
}

TEST(Spawn, EachDescriptorReachesItsPlaceWhateverNumbersTheyHad) {
  // Our two pipes sit at each other's places in the child: moving one into place must not
  // overwrite the other before it is moved.
  constexpr int X = 60, Y = 61;
  ASSERT_EQ(::fcntl(X, F_GETFD), -1) << "descriptor 60 is taken in this test process";
  ASSERT_EQ(::fcntl(Y, F_GETFD), -1) << "descriptor 61 is taken in this test process";
  PipeEnds a = make_pipe(), b = make_pipe();
  Fd a_at_x(::dup3(a.write.get(), X, O_CLOEXEC));
  Fd b_at_y(::dup3(b.write.get(), Y, O_CLOEXEC));
  a.write.reset();
  b.write.reset();

  SpawnOptions options;
  // The shell lists its own descriptors: "true" keeps it from handing its last command its process.
  options.args = {"bash", "-c", "echo a >&61; echo b >&60; ls /proc/$$/fd >&61; true"};
  options.descriptors = {{a_at_x.get(), Y}, {b_at_y.get(), X}};
  const platform::SpawnResult s = platform::spawn(options);
  ASSERT_EQ(s.start_errno, 0);
  a_at_x.reset();
  b_at_y.reset();
  EXPECT_EQ(read_to_end(a.read.get()), "a\n0\n1\n2\n60\n61\n");
  EXPECT_EQ(read_to_end(b.read.get()), "b\n");
  wait_for(s.pid);
}

TEST(Spawn, AnExplicitProgramIsRunFromThatPathAlone) {
  struct Case {
    const char* program;  // "" runs args[0]
    const char* name;
    int error;
  };
  const std::vector<Case> cases = {
      {"", "sh", 0},                       // looked up on PATH
      {"/bin/sh", "any-name", 0},          // the child sees the name it was given
      {"sh", "sh", ENOENT},                // a bare program name is not looked up
      {"", "kx-no-such-program", ENOENT},  // nowhere on PATH
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " / " + c.name);
    SpawnOptions options;
    options.args = {c.name, "-c", "echo \"$0\""};
    options.program = c.program;
    if (c.error != 0) {
      EXPECT_EQ(platform::spawn(options).start_errno, c.error);
      continue;
    }
    EXPECT_EQ(output_of(options), std::string(c.name) + "\n");
  }
}

TEST(Spawn, TheChildStandsWhereItIsAsked) {
  struct Case {
    SpawnOptions::Standing standing;
    bool own_group, own_session;
  };
  const std::vector<Case> cases = {
      {SpawnOptions::Standing::with_us, false, false},
      {SpawnOptions::Standing::own_group, true, false},
      {SpawnOptions::Standing::own_session, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.standing));
    PipeEnds in = make_pipe();
    SpawnOptions options;
    options.args = {"sh", "-c", "read line"};  // runs until its input closes
    options.descriptors = {{in.read.get(), 0}};
    options.standing = c.standing;
    const platform::SpawnResult s = platform::spawn(options);
    ASSERT_EQ(s.start_errno, 0);
    EXPECT_EQ(::getpgid(s.pid) == s.pid, c.own_group);
    EXPECT_EQ(::getsid(s.pid) == s.pid, c.own_session);
    in.write.reset();
    wait_for(s.pid);
  }
}

TEST(Spawn, TheChildStartsWithNoSignalBlockedOrIgnored) {
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old), 0);

  SpawnOptions options;
  options.args = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  const std::string status = output_of(options);

  ::sigaction(SIGUSR2, &old, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The C library keeps two real-time signals of its own, which no program can take back.
  const auto set_of = [&](const char* field) {
    const std::size_t at = status.find(field);
    return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + std::string(field).size()), nullptr, 16);
  };
  const unsigned long long ours = (1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGUSR2 - 1));
  EXPECT_EQ(set_of("SigBlk:\t") & ours, 0u) << status;
  EXPECT_EQ(set_of("SigIgn:\t") & ours, 0u) << status;
}

// The two starters of long-running children differ as their names say: one runs the program at
// exactly the path given, in a session of its own, with exactly the environment given; the other
// looks the program up on PATH and leaves it in the manager's session and environment. Every
// starter answers a failure alike: the system's error number and its message naming the program.
TEST(Spawn, LongRunningChildrenStartInTheirOwnSessionOrFromPath) {
  using namespace std::chrono_literals;
  using Start = std::function<platform::SpawnResult(const std::vector<std::string>&)>;
  kxtest::TempDir dir;
  kxtest::ScopedEnv env;
  env.set("KX_SPAWN_MARK", "the manager's");
  const Start own_session = [&](const std::vector<std::string>& args) {
    return platform::spawn_in_own_session(args, dir.path(), {"KX_SPAWN_MARK=given", "PATH=/usr/bin:/bin"});
  };
  const Start from_path = [](const std::vector<std::string>& args) { return platform::spawn_from_path(args); };
  const Start bare = [](const std::vector<std::string>& args) {
    SpawnOptions options;
    options.args = args;
    return platform::spawn(options);
  };

  const struct {
    const char* label;
    Start start;
    std::string program;
    std::string mark;  // the child's KX_SPAWN_MARK
    bool own_session;
  } started[] = {
      {"own session", own_session, "/bin/sh", "given", true},
      {"from PATH", from_path, "sh", "the manager's", false},
  };
  for (const auto& c : started) {
    SCOPED_TRACE(c.label);
    const std::string out = (dir / "mark").string();
    std::filesystem::remove(out);
    // It waits for its end in its first process, so that where it stands can be seen.
    const platform::SpawnResult r = c.start({c.program, "-c", "echo \"$KX_SPAWN_MARK\" > \"$0\"; exec sleep 30", out});
    ASSERT_TRUE(r.child) << r.error;
    EXPECT_EQ(r.start_errno, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.child->pid(), r.pid);
    EXPECT_TRUE(kxtest::wait_until([&] { return kxtest::read_file(out).ends_with("\n"); }, 10s));
    EXPECT_EQ(kxtest::read_file(out), c.mark + "\n");
    EXPECT_EQ(::getsid(r.pid) == r.pid, c.own_session);
    ::kill(r.pid, SIGKILL);
    EXPECT_TRUE(kxtest::wait_until([&] { return r.child->has_ended(); }, 10s));
    EXPECT_EQ(r.child->exit_code(), 128 + SIGKILL);
  }

  const struct {
    const char* label;
    Start start;
    std::vector<std::string> args;
    int start_errno;
    std::string error;
  } failed[] = {
      {"own session, a bare name", own_session, {"sh"}, ENOENT, "[Errno 2] No such file or directory: 'sh'"},
      {"from PATH, nowhere on it",
       from_path,
       {"kx-no-such-program"},
       ENOENT,
       "[Errno 2] No such file or directory: 'kx-no-such-program'"},
      {"own session, nothing", own_session, {}, EINVAL, "no command given"},
      {"from PATH, nothing", from_path, {}, EINVAL, "no command given"},
      {"spawn, nothing", bare, {}, EINVAL, "no command given"},
  };
  for (const auto& c : failed) {
    SCOPED_TRACE(c.label);
    const platform::SpawnResult r = c.start(c.args);
    EXPECT_FALSE(r.child);
    EXPECT_EQ(r.pid, -1);
    EXPECT_EQ(r.start_errno, c.start_errno);
    EXPECT_EQ(r.error, c.error);
  }
}

}  // namespace

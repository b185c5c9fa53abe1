#include "platform/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fd.hpp"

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
  const platform::Spawned s = platform::spawn(options);
  out.write.reset();
  EXPECT_EQ(s.error, 0);
  if (s.error != 0) return "";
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
  const platform::Spawned s = platform::spawn(options);
  ASSERT_EQ(s.error, 0);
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
      EXPECT_EQ(platform::spawn(options).error, c.error);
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
    const platform::Spawned s = platform::spawn(options);
    ASSERT_EQ(s.error, 0);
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

}  // namespace

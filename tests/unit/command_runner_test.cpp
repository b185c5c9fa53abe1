#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "server_backend/server_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using server_backend::_run;

namespace {

using namespace std::chrono_literals;

TEST(CommandRunner, OutputThenErrorTrimmed) {
  struct Case {
    const char* script;
    int code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"printf a; printf b >&2", 0, "ab"},
      {"printf '  \\n\\t '; printf ' \\n' >&2", 0, ""},
      {"printf 'x\\r\\ny\\rz\\n'; exit 3", 3, "x\ny\nz"},
      {"printf 'err only' >&2; exit 1", 1, "err only"},
      {"echo out; echo err >&2; echo out2", 0, "out\nout2\nerr"},
      {"printf '\\342\\202\\254 ok'", 0, "\xe2\x82\xac ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto r = _run({"sh", "-c", c.script});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(CommandRunner, ArgumentsPassedUnchanged) {
  const std::vector<std::string> tricky = {"a b", "\"q\"", "$(echo no)", "; rm -rf /", "'", "", "*"};
  std::vector<std::string> args = {"printf", "%s|"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  const auto r = _run(args);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "a b|\"q\"|$(echo no)|; rm -rf /|'||*|");
}

TEST(CommandRunner, TimeOutKillsAndSaysSo) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = _run({"sh", "-c", "echo partial; sleep 30"}, 1s);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "timed out after 1s: sh -c echo partial; sleep 30");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  EXPECT_EQ(_run({"sleep", "5"}, 200ms).out, "timed out after 0s: sleep 5");
}

// A time-out too long to count in the clock's units is none: the command runs to its end.
TEST(CommandRunner, TimeOutTooLongToCountNeverEndsTheCommand) {
  for (const double timeout : {std::numeric_limits<double>::infinity(), 1e300, 300.0 * 365 * 24 * 3600}) {
    const auto r = _run({"sh", "-c", "echo ran"}, std::chrono::duration<double>(timeout));
    EXPECT_EQ(r.code, 0) << timeout;
    EXPECT_EQ(r.out, "ran") << timeout;
  }
}

TEST(CommandRunner, TimeOutEndsTheWholeGroup) {
  // A grandchild that keeps the pipes open must neither stall the read nor outlive the time-out.
  kxtest::TempDir t;
  const auto pidfile = t / "pid";
  const auto r = _run({"sh", "-c", "sleep 60 & echo $! > " + pidfile.string() + "; wait"}, 1s);
  EXPECT_EQ(r.code, 1);
  const int pid = std::stoi(kxtest::read_file(pidfile));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

// Whether `pid` has ended: gone, or a zombie its new parent has not reaped yet.
bool ended(int pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = kxtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

TEST(CommandRunner, TimeOutEndsDetachedDescendants) {
  // Descendants that left the command's process group for a session of their own, while the
  // command itself hangs; each writes its PID to the file PIDS first.
  struct Case {
    const char* name;
    const char* script;
    std::size_t pids;
  };
  const Case cases[] = {
      {"a child in a session of its own", "setsid sleep 60 & echo $! >> PIDS; wait", 1},
      {"a grandchild in a session of its own",
       "sh -c 'setsid sleep 60 & echo $! >> PIDS; wait' & echo $! >> PIDS; wait", 2},
      {"a detached child with a child of its own",
       "setsid sh -c 'sleep 60 & echo $! >> PIDS; wait' & echo $! >> PIDS; setsid sleep 60 & echo $! >> PIDS; wait", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::TempDir t;
    const std::string script = "cd '" + t.path().string() + "' || exit 9; " + c.script;
    // Long enough for every PID to be written before the time-out.
    const auto r = _run({"sh", "-c", script}, 2s);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.rfind("timed out after 2s: ", 0), 0u) << r.out;
    std::vector<int> pids;
    std::istringstream in(kxtest::read_file(t / "PIDS"));
    for (int pid; in >> pid;) pids.push_back(pid);
    ASSERT_EQ(pids.size(), c.pids);
    for (const int pid : pids) {
      bool gone = false;
      for (int i = 0; i < 200 && !gone; ++i) {
        gone = ended(pid);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(gone) << "PID " << pid << " outlived the time-out";
      if (!gone) ::kill(pid, SIGKILL);
    }
  }
}

// A command that prints far more than any answer needs keeps only the first few MiB of each
// stream, cut at a character and followed by a note that says so; its exit code still counts.
TEST(CommandRunner, CapturedOutputIsCapped) {
  // Every case prints 24 MB of lines to the stream(s) named.
  struct Case {
    const char* name;
    const char* script;
    int code;
    const char* first_line;
    std::size_t notes;  // one per stream that was cut
  };
  const Case cases[] = {
      {"standard output", "yes kestrix | head -c 24000000; exit 3", 3, "kestrix", 1},
      {"standard error", "yes kestrix | head -c 24000000 >&2", 0, "kestrix", 1},
      {"both streams", "yes out | head -c 24000000; yes err | head -c 24000000 >&2", 0, "out", 2},
      // Seven-byte lines: the cut falls inside a three-byte character.
      {"inside a character", "yes '\342\202\254\342\202\254' | head -c 24000000", 0, "\xe2\x82\xac\xe2\x82\xac", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = _run({"bash", "-c", c.script}, 60s);
    EXPECT_EQ(r.code, c.code);
    EXPECT_LE(r.out.size(), c.notes * (5u << 20)) << "no more than a few MiB a stream are kept";
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line);
    std::size_t notes = 0;
    for (std::size_t at = r.out.find("(output cut after"); at != std::string::npos;
         at = r.out.find("(output cut after", at + 1)) {
      ++notes;
    }
    EXPECT_EQ(notes, c.notes);
    EXPECT_TRUE(r.out.ends_with("bytes not kept)"))
        << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 200));
  }
}

TEST(CommandRunner, BackgroundDescendantDoesNotHoldTheAnswer) {
  // The command itself ends at once; a daemon it left behind still holds stdout.
  const auto start = std::chrono::steady_clock::now();
  const auto r = _run({"sh", "-c", "echo done; sleep 20 & exit 4"}, 10s);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "done");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(CommandRunner, MissingProgramAndUndecodableOutput) {
  const auto missing = _run({"kx-no-such-program"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "[Errno 2] No such file or directory: 'kx-no-such-program'");

  const auto bad = _run({"printf", "\\377\\376"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("can't decode"), std::string::npos) << bad.out;
}

TEST(CommandRunner, ChildGetsOnlyTheStandardStreams) {
  // A descriptor left inheritable (as libraries leave their sockets) must not reach the child.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(fd, 2);
  const auto r = _run({"sh", "-c", "ls /proc/$$/fd"});
  ::close(fd);
  EXPECT_EQ(r.out, "0\n1\n2");
}

TEST(ChildProcess, SpawnInFolderWithEnvironment) {
  kxtest::TempDir t;
  const auto out = t / "out.txt";
  auto s = platform::spawn_in_own_session({"/bin/sh", "-c", "pwd > out.txt; echo \"$KX_X\" >> out.txt; exit 7"},
                                          t.path(), {"KX_X=hello world", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(s.child) << s.error;
  ASSERT_TRUE(kxtest::wait_until([&] { return s.child->has_ended(); }, 5s));
  EXPECT_EQ(s.child->exit_code(), 7);
  EXPECT_EQ(kxtest::read_file(out), t.path().string() + "\nhello world\n");

  auto missing = platform::spawn_in_own_session({"/nonexistent/Kestrix"}, t.path(), {});
  EXPECT_FALSE(missing.child);
  EXPECT_NE(missing.error.find("No such file"), std::string::npos);
}

}  // namespace

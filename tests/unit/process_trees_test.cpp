#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <set>

#include "platform/proc_stats.hpp"
#include "proc_test_support.hpp"
#include "server_backend/server_backend.hpp"
#include "support/in_child.hpp"
#include "support/scoped_env.hpp"
#include "support/unprivileged.hpp"

namespace {

using namespace std::chrono_literals;

using namespace kxtest;
using server_backend::ActionResult;

double mono_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The "taskkill" stand-in first on PATH, its calls recorded in a file of our own.
class ProcessTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    _vars.use_stand_in_commands();
    fs::permissions(_dir.path(), fs::perms::all);  // also for the tests that drop their rights
    _log = _dir.path() / "taskkill.log";
    _vars.set("KX_TASKKILL_LOG", _log.c_str());
    _vars.set("KX_TASKKILL_MODE", nullptr);
  }
  void TearDown() override { platform::set_proc_root("/proc"); }
  std::vector<std::string> taskkill_calls() const { return read_lines(_log); }
  const fs::path& dir() const { return _dir.path(); }

  static monitor_config::MonitorConfig config_for(const std::vector<int>& ports) {
    monitor_config::MonitorConfig cfg;
    for (int p : ports) cfg.health_urls.push_back("http://127.0.0.1:" + std::to_string(p) + "/health");
    cfg.health_url = cfg.health_urls.front();
    return cfg;
  }

 private:
  TempDir _dir;
  kxtest::ScopedEnv _vars;  // put back before `_dir` goes
  fs::path _log;
};

TEST_F(ProcessTrees, RefusesInvalidPidsAndItself) {
  struct Case {
    int pid;
    const char* message;
  };
  for (const Case& c : {Case{0, "invalid PID"}, Case{-1, "invalid PID"}, Case{-4242, "invalid PID"},
                        Case{::getpid(), "refusing to kill the Server Manager itself"}}) {
    const ActionResult r = server_backend::kill_process_tree(c.pid);
    EXPECT_FALSE(r.ok) << c.pid;
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_TRUE(taskkill_calls().empty());
}

TEST_F(ProcessTrees, AProcessThatIsGoneAlready) {
  int gone = 0;
  {
    HelperTree h(helper_program(), {});
    gone = h.pid();
  }
  const ActionResult r = server_backend::kill_process_tree(gone);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "PID " + std::to_string(gone) + " already gone");
}

TEST_F(ProcessTrees, TreesEndWithoutTheCommand) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int processes;
  };
  const std::vector<Case> cases = {
      {"three generations ending on terminate", {"-c", "2", "--", "--", "-e", "60000"}, 5},
      // The root ends at once, its child only when killed.
      {"root ends before its child", {"--", "-i"}, 2},
      {"every process ignores terminate", {"-i", "-c", "2", "--", "-i"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HelperTree h(helper_program(), c.args, c.processes);
    const ActionResult r = server_backend::kill_process_tree(h.pid(), 500ms);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "killed process tree PID " + std::to_string(h.pid()));
    for (int pid : h.pids()) EXPECT_FALSE(alive(pid)) << pid;
  }
  EXPECT_TRUE(taskkill_calls().empty());
}

// Processes that the tree starts while it is being killed end with it, whether the process that
// starts them stays or has ended, and only then is the kill a success.
TEST_F(ProcessTrees, ATreeThatForksWhileItIsKilledEndsWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int processes;
    std::size_t grown;  // members before the kill
  };
  const std::vector<Case> cases = {
      {"the root ignores terminate and forks", {"-i", "-f", "20"}, 1, 6},
      {"a child forks on after the root ended", {"--", "-i", "-f", "20"}, 2, 6},
      {"every generation forks", {"-i", "-f", "20", "--", "-i", "-f", "20"}, 2, 6},
      // 100 forks a second in all, each by whichever member runs: while the kill stops the tree,
      // the members not stopped yet make every fork, so each round must be quick for the tree to
      // be caught up with. A slower build's rounds take longer, and its tree forks slower by as
      // much, so that the race is the one a plain build runs.
      {"every member forks, a few hundred of them",
       {"-i", "-F", std::to_string(kxtest::scaled(std::chrono::milliseconds(10)).count())},
       1,
       300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HelperTree h(helper_program(), c.args, c.processes);
    ASSERT_TRUE(kxtest::wait_until([&] { return kxtest::group_members(h.pid()).size() >= c.grown; }, 30s));
    const ActionResult r = server_backend::kill_process_tree(h.pid(), 500ms);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "killed process tree PID " + std::to_string(h.pid()));
    EXPECT_EQ(kxtest::group_members(h.pid()), std::vector<int>{});
  }
  EXPECT_TRUE(taskkill_calls().empty());
}

// The kill of a wide tree holds descriptors of its processes through the grace period: it must
// leave the rest of the program enough of them to go on opening files meanwhile.
TEST_F(ProcessTrees, AWideTreeLeavesDescriptorsToTheRestOfTheProgram) {
  constexpr int kChildren = 150;
  HelperTree h(helper_program(), {"-i", "-c", std::to_string(kChildren), "--", "-i"}, kChildren + 1);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  ActionResult r;
  int refused = 0;
  {
    // Room for 100 descriptors more than are open now: fewer than the tree has processes.
    const auto open_now = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(open_now) + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{old};

    std::atomic<bool> done{false};
    auto kill = std::async(std::launch::async, [&] {
      const ActionResult answer = server_backend::kill_process_tree(h.pid(), 1s);
      done = true;
      return answer;
    });
    // Another part of the program needs 40 descriptors at a time while the kill runs.
    while (!done) {
      std::vector<int> fds;
      for (int i = 0; i < 40; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          ++refused;
          break;
        }
        fds.push_back(fd);
      }
      for (int fd : fds) ::close(fd);
      std::this_thread::sleep_for(2ms);
    }
    r = kill.get();
  }
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "killed process tree PID " + std::to_string(h.pid()));
  for (int pid : h.pids()) EXPECT_FALSE(alive(pid)) << pid;
  EXPECT_TRUE(taskkill_calls().empty());
}

// A descendant that belongs to another account survives terminate and kill of an ordinary
// user; the command is then aimed at the root, which itself has ended.
TEST_F(ProcessTrees, SurvivorsLeaveTheRestToTheCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a process of another account";
  // The root gives up its rights after starting its child, which keeps them.
  HelperTree h(helper_program(), {"-u", std::to_string(kxtest::NOBODY), "--", "-e", "60000"}, 2);
  const int child = h.pids()[0] == h.pid() ? h.pids()[1] : h.pids()[0];

  const kxtest::ChildResult killer = kxtest::run_in_child([&] {
    if (!kxtest::become_nobody()) ::_exit(3);
    const ActionResult r = server_backend::kill_process_tree(h.pid(), 200ms);
    return (r.ok ? "1" : "0") + r.message;
  });
  ASSERT_TRUE(killer.ok()) << killer.status;

  EXPECT_EQ(taskkill_calls(), (std::vector<std::string>{"/F /T /PID " + std::to_string(h.pid())}));
  // The answer is the command's: it could only reach the ended root.
  EXPECT_EQ(killer.out, "1SUCCESS: The process with PID " + std::to_string(h.pid()) + " has been terminated.");
  EXPECT_TRUE(alive(child));
}

TEST_F(ProcessTrees, WithoutTheFacilityTheCommandKillsTheTree) {
  HelperTree h(helper_program(), {"--", "-e", "60000"}, 2);
  platform::set_proc_root(dir() / "missing");
  const ActionResult r = server_backend::kill_process_tree(h.pid());
  EXPECT_TRUE(r.ok);
  EXPECT_NE(r.message.find("SUCCESS: The process with PID " + std::to_string(h.pid()) + " has been terminated."),
            std::string::npos)
      << r.message;
  EXPECT_EQ(taskkill_calls(), (std::vector<std::string>{"/F /T /PID " + std::to_string(h.pid())}));
  for (int pid : h.pids()) EXPECT_TRUE(kxtest::wait_until([pid] { return !alive(pid); }, 5s)) << pid;
}

TEST_F(ProcessTrees, TheCommandsAnswer) {
  struct Case {
    const char* mode;  // of the stand-in; "missing": no command on PATH
    bool ok;
    std::string message;  // "#" stands for the PID
  };
  const std::vector<Case> cases = {
      {"", true, "SUCCESS: The process with PID # has been terminated."},
      {"quiet", true, "taskkill /F /T /PID #"},
      {"fail", false, "ERROR: The process with PID # could not be terminated.\nReason: Access is denied."},
      {"missing", false, "[Errno 2] No such file or directory: 'taskkill'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    HelperTree h(helper_program(), {});
    const std::string mode = c.mode;
    ActionResult r;
    {
      kxtest::ScopedEnv run;
      if (mode == "missing") run.set("PATH", "/nonexistent");
      else run.set("KX_TASKKILL_MODE", c.mode);
      r = server_backend::_taskkill_tree(h.pid());
    }
    std::string want = c.message;
    if (auto at = want.find('#'); at != std::string::npos) want.replace(at, 1, std::to_string(h.pid()));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.message, want);
  }
}

TEST_F(ProcessTrees, WaitingForPorts) {
  const auto own_exe = copy_helper(dir(), "Kestrix");
  const auto foreign_exe = copy_helper(dir(), "kx_foreign");
  HelperTree own(own_exe, {"-l", "127.0.0.1:0"});
  HelperTree foreign(foreign_exe, {"-l", "127.0.0.1:0"});
  OwnerlessListener ownerless;
  const std::string o = std::to_string(own.port()), f = std::to_string(foreign.port()),
                    n = std::to_string(ownerless.port());
  struct Case {
    std::vector<int> ports;
    std::chrono::duration<double> timeout;
    bool kestrix_only;
    ActionResult want;
  };
  const std::vector<Case> cases = {
      {{own.port()}, 0s, true, {false, "ports still busy: "}},
      {{own.port()}, -1s, true, {false, "ports still busy: "}},
      {{own.port(), foreign.port()}, 600ms, true, {false, "ports still busy: :" + o + " Kestrix"}},
      {{foreign.port(), ownerless.port()}, 600ms, true, {true, "ports free"}},
      {{foreign.port()}, 600ms, false, {false, "ports still busy: :" + f + " kx_foreign"}},
      {{ownerless.port()}, 600ms, false, {false, "ports still busy: :" + n + " PID 0"}},
      {{own.port(), foreign.port()},
       600ms,
       false,
       {false, "ports still busy: " + (own.port() < foreign.port() ? ":" + o + " Kestrix, :" + f + " kx_foreign"
                                                                   : ":" + f + " kx_foreign, :" + o + " Kestrix")}},
  };
  for (const auto& c : cases) {
    const ActionResult r = server_backend::wait_ports_free(c.ports, c.timeout, c.kestrix_only);
    EXPECT_EQ(r.ok, c.want.ok) << c.want.message;
    EXPECT_EQ(r.message, c.want.message);
  }
}

TEST_F(ProcessTrees, APortBecomesFreeDuringTheWait) {
  HelperTree own(copy_helper(dir(), "Kestrix"), {"-l", "127.0.0.1:0"});
  std::thread ender([&own] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::kill(own.pid(), SIGKILL);
  });
  const ActionResult r = server_backend::wait_ports_free({own.port()}, 10s);
  ender.join();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "ports free");
}

TEST_F(ProcessTrees, StaleHoldersOnTheMonitoredPorts) {
  HelperTree own(copy_helper(dir(), "Kestrix"), {"-l", "127.0.0.1:0", "-l", "127.0.0.1:0"});
  HelperTree foreign(copy_helper(dir(), "kx_foreign"), {"-l", "127.0.0.1:0"});
  OwnerlessListener ownerless;
  const int low = std::min(own.port(0), own.port(1)), high = std::max(own.port(0), own.port(1));
  const auto cfg = config_for({foreign.port(), own.port(1), ownerless.port(), own.port(0)});

  std::vector<std::pair<int, std::string>> want = {
      {low, "port :" + std::to_string(low) + ": killed process tree PID " + std::to_string(own.pid())},
      // The first kill already ended the process that held the second port too.
      {high, "port :" + std::to_string(high) + ": PID " + std::to_string(own.pid()) + " already gone"},
      {foreign.port(), "port :" + std::to_string(foreign.port()) + " held by kx_foreign (PID " +
                           std::to_string(foreign.pid()) + ") \u2014 not Kestrix, left running"},
  };
  std::sort(want.begin(), want.end());
  std::vector<std::string> want_messages;
  for (auto& w : want) want_messages.push_back(w.second);

  std::vector<std::string> got;
  for (const auto& m : server_backend::_kill_stale_port_holders(cfg)) {
    // The default ports are watched too; what else runs on this machine is not ours to judge.
    const bool default_port = m.rfind("port :80 ", 0) == 0 || m.rfind("port :80:", 0) == 0 ||
                              m.rfind("port :443 ", 0) == 0 || m.rfind("port :443:", 0) == 0 ||
                              m.rfind("port :8080 ", 0) == 0 || m.rfind("port :8080:", 0) == 0;
    if (!default_port) got.push_back(m);
  }
  EXPECT_EQ(got, want_messages);
  EXPECT_FALSE(alive(own.pid()));
  EXPECT_TRUE(alive(foreign.pid()));
}

TEST_F(ProcessTrees, ClearingTheServerPort) {
  const auto own_exe = copy_helper(dir(), "Kestrix");
  {
    // Nothing of ours to kill: no message and no wait.
    HelperTree foreign(copy_helper(dir(), "kx_foreign"), {"-r", "-l", "127.0.0.1:0"});
    HelperTree excluded(own_exe, {"-r", "-l", "127.0.0.1:" + std::to_string(foreign.port())});
    OwnerlessListener ownerless(foreign.port(), true);
    const double start = mono_now();
    EXPECT_TRUE(server_backend::_clear_stale_port_holders(config_for({1}), foreign.port(), {excluded.pid()}).empty());
    EXPECT_LT(mono_now() - start, 5.0);
    EXPECT_TRUE(alive(foreign.pid()));
    EXPECT_TRUE(alive(excluded.pid()));
  }
  {
    // A stale own holder is killed and the port is free afterwards.
    HelperTree stale(own_exe, {"-l", "127.0.0.1:0"});
    const auto messages = server_backend::_clear_stale_port_holders(config_for({1}), stale.port(), {});
    EXPECT_EQ(messages, (std::vector<std::string>{"killed process tree PID " + std::to_string(stale.pid())}));
    EXPECT_TRUE(server_backend::list_port_listeners(std::vector<int>{stale.port()}).empty());
  }
  {
    // The excluded holder keeps the port busy, so the call waits out its time.
    HelperTree keep(own_exe, {"-r", "-l", "127.0.0.1:0"});
    HelperTree stale(own_exe, {"-r", "-l", "127.0.0.1:" + std::to_string(keep.port())});
    const double start = mono_now();
    const auto messages = server_backend::_clear_stale_port_holders(config_for({1}), keep.port(), {keep.pid()});
    EXPECT_GE(mono_now() - start, 7.5);
    EXPECT_EQ(messages, (std::vector<std::string>{"killed process tree PID " + std::to_string(stale.pid())}));
    EXPECT_TRUE(alive(keep.pid()));
    EXPECT_FALSE(alive(stale.pid()));
  }
}

}  // namespace

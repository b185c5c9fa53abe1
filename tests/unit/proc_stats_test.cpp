#include "platform/proc_stats.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "proc_test_support.hpp"
#include "support/in_child.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;

using namespace kxtest;
using platform::NoSuchProcess;
using platform::Process;

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Restores the real process table after tests that point the facility elsewhere.
class ProcRootGuard {
 public:
  ~ProcRootGuard() { platform::set_proc_root("/proc"); }
};

std::string entry_name(const std::vector<platform::ProcessEntry>& list, int pid) {
  for (const auto& e : list)
    if (e.pid == pid) return e.name.value_or("<no name>");
  return "<not listed>";
}

// The thread count field of /proc/<pid>/stat, or 0.
int thread_count(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(content.substr(close + 2));
  std::string f;
  for (int i = 0; i < 18 && fields >> f; ++i) {
  }
  return std::atoi(f.c_str());
}

// A child of the test that ends when told to and is then left unreaped (a zombie).
class ZombieChild {
 public:
  ZombieChild() {
    if (::pipe(_go) != 0) throw std::runtime_error("pipe");
    _pid = ::fork();
    if (_pid == 0) {
      char c;
      ::close(_go[1]);
      (void)!::read(_go[0], &c, 1);
      ::_exit(0);
    }
    ::close(_go[0]);
  }
  void end() {
    ::close(_go[1]);
    _go[1] = -1;
    // A sanitizer runtime's thread may outlast the child's main thread for a while; the child
    // has ended once it is a zombie whose other threads are gone too.
    if (!kxtest::wait_until([this] { return proc_state(_pid) == 'Z' && thread_count(_pid) == 1; }, 10s))
      throw std::runtime_error("no zombie");
  }
  ~ZombieChild() {
    if (_go[1] >= 0) ::close(_go[1]);
    ::kill(_pid, SIGKILL);
    int st;
    ::waitpid(_pid, &st, 0);
  }
  int pid() const { return _pid; }

 private:
  int _go[2] = {-1, -1};
  int _pid = 0;
};

TEST(ProcStats, NamesAreTheKernelsCompletedFromTheCommandLine) {
  TempDir dir;
  struct Case {
    std::string file;
    std::string argv0;  // empty: the program's path
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Kestrix", "", "Kestrix"},
      {"kx-helper-with-a-long-name", "", "kx-helper-with-a-long-name"},
      // The command line names another program: the kernel's cut name stays.
      {"kx-helper-with-a-long-name", "other-program-name", "kx-helper-with-"},
      {"exactly15chars_", "", "exactly15chars_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.argv0);
    HelperTree h(copy_helper(dir.path(), c.file), {}, 1, c.argv0);
    EXPECT_EQ(Process(h.pid()).name(), c.expected);
    EXPECT_EQ(entry_name(platform::process_list(), h.pid()), c.expected);
  }
}

TEST(ProcStats, ProcessListIsInPidOrderAndLeavesOutEndedProcesses) {
  ZombieChild zombie;
  zombie.end();
  const auto list = platform::process_list();
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
  EXPECT_EQ(std::adjacent_find(list.begin(), list.end(), [](auto& a, auto& b) { return a.pid == b.pid; }), list.end());
  EXPECT_EQ(entry_name(list, ::getpid()), "unit_tests");
  EXPECT_EQ(entry_name(list, zombie.pid()), "<not listed>");
}

TEST(ProcStats, ReadingsOfARunningProcess) {
  TempDir dir;
  const auto program = copy_helper(dir.path(), "Kestrix");
  const double before = wall_now();
  HelperTree h(program, {});
  const double after = wall_now();
  const Process p(h.pid());
  EXPECT_EQ(p.pid(), h.pid());
  // Creation times have the kernel's tick resolution and the boot time's whole seconds.
  EXPECT_GE(p.create_time(), before - 1.5);
  EXPECT_LE(p.create_time(), after + 1.5);
  EXPECT_EQ(p.exe(), program.string());
  EXPECT_EQ(p.num_threads(), 1);
  EXPECT_GT(p.rss_bytes(), 0u);
  EXPECT_TRUE(p.is_running());
  EXPECT_TRUE(p.descendants().empty());

  // A thread's number opens no process, and threads count in their process. The kernel's task
  // list is the measure: a sanitizer runtime may start a thread of its own beside the worker.
  std::promise<int> tid;
  std::promise<void> done;
  std::thread worker([&] {
    tid.set_value(static_cast<int>(::gettid()));
    done.get_future().wait();
  });
  EXPECT_THROW(Process{tid.get_future().get()}, NoSuchProcess);
  const auto tasks = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                   std::filesystem::directory_iterator());
  EXPECT_GE(tasks, 2);
  EXPECT_EQ(Process(::getpid()).num_threads(), tasks);
  done.set_value();
  worker.join();
}

TEST(ProcStats, DescendantsCoverEveryGenerationChildrenFirst) {
  // A root with two children, each with one child.
  HelperTree h(helper_program(), {"-c", "2", "--", "--", "-e", "60000"}, 5);
  const auto all = Process(h.pid()).descendants();
  std::set<int> got;
  for (const auto& d : all) got.insert(d.pid());
  const auto pids = h.pids();
  std::set<int> want(pids.begin(), pids.end());
  want.erase(h.pid());
  EXPECT_EQ(got, want);
  ASSERT_EQ(all.size(), 4u);
  auto parent_of = [](int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::atoi(s.c_str() + s.rfind(')') + 4);
  };
  EXPECT_EQ(parent_of(all[0].pid()), h.pid());
  EXPECT_EQ(parent_of(all[1].pid()), h.pid());
  EXPECT_LT(all[0].pid(), all[1].pid());
  EXPECT_NE(parent_of(all[2].pid()), h.pid());
  EXPECT_NE(parent_of(all[3].pid()), h.pid());
}

TEST(ProcStats, AZombieHasEnded) {
  ZombieChild child;
  const Process p(child.pid());
  EXPECT_TRUE(p.is_running());
  child.end();
  EXPECT_FALSE(p.is_running());
  EXPECT_THROW(p.name(), NoSuchProcess);
  EXPECT_THROW(p.exe(), NoSuchProcess);
  EXPECT_THROW(p.terminate(), NoSuchProcess);
  EXPECT_THROW(Process{child.pid()}, NoSuchProcess);
  EXPECT_TRUE(platform::ProcessSet({p}).wait(10s).empty());
}

TEST(ProcStats, CreationTimeIsNotBeforeTheStart) {
  // The boot time of the table is cut to whole seconds; a creation time built on it would lie
  // up to a second before the real start.
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    _exit(0);
  }
  const double created = Process(pid).create_time();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_GE(created, before - 0.02);  // one clock tick of slack
}

TEST(ProcStats, ALeaderThatExitedBeforeItsThreadsStillRuns) {
  // The main thread leaves early; another thread keeps the process (and its sockets) alive.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void*) -> void* {
          ::sleep(30);
          return nullptr;
        },
        nullptr);
    ::syscall(SYS_exit, 0);  // ends this thread only, without unwinding
  }
  std::string stat;
  for (int i = 0; i < 500; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::getline(in, stat);
    if (stat.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(stat.find(") Z "), std::string::npos) << stat;
  const Process p(pid);
  EXPECT_TRUE(p.is_running());
  platform::ProcessSet set({p});
  EXPECT_EQ(set.wait(200ms).size(), 1u);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(set.wait(10s).empty());
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcStats, AReusedPidIsAnotherProcess) {
  std::ofstream probe("/proc/sys/kernel/ns_last_pid", std::ios::app);
  if (!probe) GTEST_SKIP() << "cannot choose the next PID here";
  probe.close();

  const pid_t first = ::fork();
  if (first == 0) {
    ::pause();
    ::_exit(0);
  }
  const Process old(first);
  ::kill(first, SIGKILL);
  int st;
  ::waitpid(first, &st, 0);

  // Creation times have the kernel's tick resolution; a real reuse comes much later than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Other tests start processes too, so the PID may be taken by someone else first.
  pid_t second = -1;
  for (int attempt = 0; attempt < 50 && second != first; ++attempt) {
    if (second > 0) {
      ::kill(second, SIGKILL);
      ::waitpid(second, &st, 0);
    }
    std::ofstream("/proc/sys/kernel/ns_last_pid") << first - 1;
    second = ::fork();
    if (second == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      int s;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &s, 0);
    }
  } reap{second};
  if (second != first) GTEST_SKIP() << "the PID was not handed out again";

  EXPECT_FALSE(old.is_running());
  EXPECT_THROW(old.name(), NoSuchProcess);
  EXPECT_THROW(old.cpu_percent(), NoSuchProcess);
  EXPECT_THROW(old.kill(), NoSuchProcess);
  EXPECT_TRUE(platform::ProcessSet({old}).wait(2s).empty());
  EXPECT_TRUE(alive(second)) << "the new holder of the PID was signalled";
  const Process fresh(second);
  EXPECT_TRUE(fresh.is_running());
  EXPECT_FALSE(fresh == old);
}

TEST(ProcStats, TerminateKillAndWait) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool survives_terminate;
  };
  for (const Case& c : {Case{"plain", {}, false}, Case{"ignores SIGTERM", {"-i"}, true}}) {
    SCOPED_TRACE(c.what);
    HelperTree h(helper_program(), c.args);
    const Process p(h.pid());
    platform::ProcessSet set({p});
    p.terminate();
    const auto left = set.wait(c.survives_terminate ? 300ms : 10s);
    EXPECT_EQ(left.size(), c.survives_terminate ? 1u : 0u);
    if (!left.empty()) {
      EXPECT_EQ(left[0].pid(), h.pid());
      p.kill();
      EXPECT_TRUE(set.wait(10s).empty());
    }
    EXPECT_FALSE(alive(h.pid()));
  }
}

TEST(ProcStats, WaitReportsOnlyTheSurvivorsInOrder) {
  HelperTree a(helper_program(), {});
  HelperTree b(helper_program(), {});
  HelperTree c(helper_program(), {});
  platform::ProcessSet set({Process(a.pid()), Process(b.pid()), Process(c.pid())});
  // b ends once it is a member, however long starting the others took.
  ASSERT_EQ(::kill(b.pid(), SIGKILL), 0);
  const auto left = set.wait(4s);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].pid(), a.pid());
  EXPECT_EQ(left[1].pid(), c.pid());
  EXPECT_EQ(set.wait(0s).size(), 2u);
}

// Members of a set past the descriptors it holds are looked at in the process table; while
// the program has no descriptor left to read it with, they still count as running.
TEST(ProcStats, ASetCountsMembersItCannotLookAtAsRunning) {
  constexpr int kChildren = 40;
  HelperTree h(helper_program(), {"-c", std::to_string(kChildren), "--", "-e", "60000"}, kChildren + 1);
  std::vector<Process> procs;
  for (int pid : h.pids()) procs.emplace_back(pid);
  platform::ProcessSet set(procs);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::size_t left = 0;
  {
    const auto open_now = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(open_now) + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    left = set.wait(100ms).size();
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
  EXPECT_EQ(left, procs.size());
  set.kill();
  EXPECT_TRUE(set.wait(10s).empty());
}

// A suspended member is held by the time the call returns: it starts nothing more, and a kill
// still ends it.
TEST(ProcStats, ASuspendedSetStartsNothingAndStillEnds) {
  HelperTree h(helper_program(), {"-f", "5"});
  const Process root(h.pid());
  ASSERT_TRUE(kxtest::wait_until([&] { return root.descendants().size() >= 3; }, 10s));
  platform::ProcessSet set({root});
  EXPECT_TRUE(set.suspend(10s).empty());
  EXPECT_EQ(proc_state(h.pid()), 'T');
  const auto started = root.descendants().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(root.descendants().size(), started);
  set.kill();
  EXPECT_TRUE(set.wait(10s).empty());
}

// A member the caller may not stop is answered as possibly running, at every call; one seen
// stopped is not answered again.
TEST(ProcStats, SuspendAnswersTheMembersItCouldNotStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a process of another account";
  constexpr int kNobody = 65534;
  HelperTree ours(helper_program(), {});
  HelperTree theirs(helper_program(), {"-u", std::to_string(kNobody)});
  const kxtest::ChildResult r = kxtest::run_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(3);
    platform::ProcessSet set({Process(ours.pid()), Process(theirs.pid())});
    std::string out;
    for (int call = 0; call < 2; ++call) {
      for (const Process& p : set.suspend(2s)) out += std::to_string(p.pid()) + " ";
      out += std::string(1, proc_state(theirs.pid())) + ";";
    }
    set.kill();
    return out;
  });
  ASSERT_TRUE(r.ok()) << r.status;
  const std::string loose = std::to_string(ours.pid()) + " ";
  EXPECT_EQ(r.out, loose + "T;" + loose + "T;");
  EXPECT_TRUE(alive(ours.pid()));
  EXPECT_TRUE(kxtest::wait_until([&] { return !alive(theirs.pid()); }, 5s));
}

TEST(ProcStats, ProcessorUseSinceThePreviousReading) {
  HelperTree busy(helper_program(), {"-b"});
  const Process p(busy.pid());
  EXPECT_EQ(p.cpu_percent(), 0.0);  // nothing to compare with yet
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Another object for the same process continues from the previous reading.
  const double second = Process(busy.pid()).cpu_percent();
  EXPECT_GT(second, 1.0);
  EXPECT_LE(second, 110.0);

  const double a = platform::system_cpu_percent();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double b = platform::system_cpu_percent();
  for (double v : {a, b}) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 100.0);
  }
}

TEST(ProcStats, MachineMemoryAndDisk) {
  const auto m = platform::memory_usage();
  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  EXPECT_EQ(m.total, static_cast<std::uint64_t>(si.totalram) * si.mem_unit);
  EXPECT_GT(m.available, 0u);
  EXPECT_LE(m.available, m.total);
  EXPECT_NEAR(m.percent, 100.0 * static_cast<double>(m.total - m.available) / static_cast<double>(m.total), 0.051);

  TempDir dir;
  kxtest::ScopedEnv vars;
  vars.set("HOME", dir.path().c_str());
  EXPECT_EQ(platform::home_folder(), dir.path());
  const auto d = platform::disk_usage(platform::home_folder());
  const auto space = fs::space(dir.path());
  EXPECT_EQ(d.total, space.capacity);
  // The volume is shared with other tests, so its free space may move a little.
  EXPECT_NEAR(static_cast<double>(d.free), static_cast<double>(space.available), 64.0 * 1024 * 1024);
  EXPECT_LE(d.used + d.free, d.total);
  EXPECT_NEAR(d.percent, 100.0 * static_cast<double>(d.used) / static_cast<double>(d.used + d.free), 0.051);
  EXPECT_THROW(platform::disk_usage(dir.path() / "missing"), platform::ProcStatsError);

  vars.set("HOME", nullptr);
  EXPECT_FALSE(platform::home_folder().empty());  // the account's folder
}

TEST(ProcStats, WithoutTheProcessTableTheFacilityIsUnavailable) {
  ProcRootGuard guard;
  EXPECT_TRUE(platform::proc_stats_available());
  TempDir empty;
  for (const auto& root : {empty.path(), empty.path() / "missing"}) {
    SCOPED_TRACE(root.string());
    platform::set_proc_root(root);
    std::string why;
    EXPECT_FALSE(platform::proc_stats_available(&why));
    EXPECT_FALSE(why.empty());
    EXPECT_THROW(platform::system_cpu_percent(), platform::StatsUnavailable);
    EXPECT_THROW(platform::memory_usage(), platform::StatsUnavailable);
  }
  EXPECT_THROW(platform::process_list(), platform::StatsUnavailable);
  EXPECT_THROW(Process{::getpid()}, platform::StatsUnavailable);
}

// A prepared process table in a folder of its own, which the facility reads while it lives.
class FakeProcTable {
 public:
  FakeProcTable() { platform::set_proc_root(_root.path()); }
  ~FakeProcTable() { platform::set_proc_root("/proc"); }
  const fs::path& path() const { return _root.path(); }

  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((path() / rel).parent_path());
    std::ofstream(path() / rel, std::ios::binary) << content;
  }
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itreal start vsize rss ...
  static std::string stat(int pid, const std::string& comm, char state, int ppid, int start, int threads = 1) {
    return std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) +
           " 0 0 0 0 0 0 0 0 0 7 3 0 0 20 0 " + std::to_string(threads) + " 0 " + std::to_string(start) +
           " 1000 25 0 0 0\n";
  }
  void process(int pid, const std::string& comm, char state, int ppid, int start, int threads = 1) const {
    write(std::to_string(pid) + "/stat", stat(pid, comm, state, ppid, start, threads));
    write(std::to_string(pid) + "/status", "Name:\t" + comm + "\nTgid:\t" + std::to_string(pid) + "\n");
  }
  // One thread of `pid` with the children the kernel lists for it.
  void thread(int pid, int tid, char state, const std::string& children) const {
    const std::string dir = std::to_string(pid) + "/task/" + std::to_string(tid);
    write(dir + "/stat", stat(tid, "t", state, 1, 100));
    write(dir + "/children", children);
  }

 private:
  TempDir _root;
};

// A prepared process table: parsing, and processes that end while they are looked at.
TEST(ProcStats, PreparedTableCoversRacesAndAwkwardNames) {
  FakeProcTable table;
  table.write("stat", "cpu  1 2 3 4 5 6 7 8 0 0\nbtime 1000\n");
  table.process(100, "init", 'S', 0, 1);
  table.process(200, "a (b) c", 'S', 100, 100, 3);
  fs::create_directories(table.path() / "300");  // ended between the listing and the reading
  table.process(400, "gone", 'Z', 200, 150);
  table.process(500, "older", 'S', 200, 50);  // older than its parent: not its child
  table.process(600, "child", 'R', 200, 200);
  table.process(700, "abcdefghijklmno", 'S', 600, 300);
  table.write("700/cmdline", std::string("/opt/x/abcdefghijklmnopqrs\0--flag\0", 34));
  table.write("self", "");  // not a process

  ASSERT_TRUE(platform::proc_stats_available());
  std::vector<std::pair<int, std::string>> listed;
  for (const auto& e : platform::process_list()) listed.emplace_back(e.pid, e.name.value_or("?"));
  const std::vector<std::pair<int, std::string>> want = {
      {100, "init"}, {200, "a (b) c"}, {500, "older"}, {600, "child"}, {700, "abcdefghijklmnopqrs"}};
  EXPECT_EQ(listed, want);

  const Process p(200);
  EXPECT_EQ(p.name(), "a (b) c");
  EXPECT_EQ(p.num_threads(), 3);
  EXPECT_EQ(p.rss_bytes(), 25u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_DOUBLE_EQ(p.create_time(), 1000.0 + 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  std::vector<int> desc;
  for (const auto& d : p.descendants()) desc.push_back(d.pid());
  EXPECT_EQ(desc, (std::vector<int>{600, 700}));

  // Where the kernel lists each thread's children, those lists are followed instead of reading
  // every process: 800 names 200 as its parent but is in no list, and a listed PID whose parent
  // is another (a reused PID) is left out.
  table.process(800, "unlisted", 'S', 200, 250);
  table.thread(200, 200, 'S', "600 ");
  table.thread(200, 201, 'S', "100 ");
  table.thread(600, 600, 'R', "700 ");
  table.thread(700, 700, 'S', "");
  desc.clear();
  for (const auto& d : p.descendants()) desc.push_back(d.pid());
  EXPECT_EQ(desc, (std::vector<int>{600, 700}));
  fs::remove_all(table.path() / "700/task");  // one process without the lists: every process is read
  desc.clear();
  for (const auto& d : p.descendants()) desc.push_back(d.pid());
  EXPECT_EQ(desc, (std::vector<int>{600, 800, 700}));
  EXPECT_EQ(Process(700).exe(), "");  // no executable link
  EXPECT_THROW(Process{300}, NoSuchProcess);
  EXPECT_THROW(Process{400}, NoSuchProcess);
  EXPECT_THROW(Process{999}, NoSuchProcess);

  // The process ends after it was opened.
  fs::remove(table.path() / "600/stat");
  EXPECT_TRUE(Process(200).descendants().empty());
  const Process survivor(100);
  table.write("100/stat", FakeProcTable::stat(100, "init", 'Z', 0, 1));
  EXPECT_THROW(survivor.name(), NoSuchProcess);
  EXPECT_TRUE(platform::ProcessSet({survivor}).wait(1s).empty());
}

// The kernel's lists of children are followed only while none can have missed a child; else
// every process is read, which also finds 800, a child of 200 that no list names.
TEST(ProcStats, ChildrenListsAreFollowedOnlyWhileTheyCanBeTrusted) {
  const std::vector<int> listed{600, 700}, scanned{600, 800, 700};
  struct Case {
    const char* what;
    std::function<void(const FakeProcTable&)> second_thread;  // of process 200
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"both threads run", [](auto& t) { t.thread(200, 201, 'S', ""); }, listed},
      // The first thread ended after its list was read and handed its child to the second.
      {"a child listed by two threads", [](auto& t) { t.thread(200, 201, 'S', "600 "); }, listed},
      {"a list that cannot be read",
       [](auto& t) {
         t.thread(200, 201, 'S', "");
         fs::remove(t.path() / "200/task/201/children");
         fs::create_directory(t.path() / "200/task/201/children");
       },
       scanned},
      {"a list behind a loop of links",
       [](auto& t) {
         t.thread(200, 201, 'S', "");
         fs::remove(t.path() / "200/task/201/children");
         fs::create_symlink("children", t.path() / "200/task/201/children");
       },
       scanned},
      // A thread that ends hands its children to a sibling, whose list may have been read.
      {"a thread that ended", [](auto& t) { t.thread(200, 201, 'X', ""); }, scanned},
      {"a thread gone since the listing",
       [](auto& t) { fs::create_directory_symlink("gone", t.path() / "200/task/201"); }, scanned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProcTable table;
    table.write("stat", "cpu  1 2 3 4 5 6 7 8 0 0\nbtime 1000\n");
    table.process(200, "parent", 'S', 1, 100, 2);
    table.process(600, "child", 'S', 200, 200);
    table.process(700, "grandchild", 'S', 600, 300);
    table.process(800, "unlisted", 'S', 200, 250);
    table.thread(200, 200, 'S', "600 ");
    table.thread(600, 600, 'S', "700 ");
    table.thread(700, 700, 'S', "");
    c.second_thread(table);
    std::vector<int> got;
    for (const auto& d : Process(200).descendants()) got.push_back(d.pid());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace

namespace {

TEST(DiskUsage, ReserveCountsNeitherUsedNorFree) {
  struct Case {
    platform::VolumeBlocks v;
    std::uint64_t used, free;
    double percent;
  };
  const std::vector<Case> cases = {
      // 5% reserved for the superuser: 200 blocks used of the 950 a user can reach.
      {{4096, 1000, 800, 750}, 200 * 4096, 750 * 4096, 21.1},
      {{1024, 1000, 1000, 1000}, 0, 1000 * 1024, 0.0},
      // Full for users while the reserve is still free.
      {{4096, 1000, 50, 0}, 950 * 4096, 0, 100.0},
      {{4096, 0, 0, 0}, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    const platform::DiskUsage d = platform::disk_usage_of(c.v);
    EXPECT_EQ(d.total, c.v.blocks * c.v.block_size);
    EXPECT_EQ(d.used, c.used);
    EXPECT_EQ(d.free, c.free);
    EXPECT_DOUBLE_EQ(d.percent, c.percent);
  }
}

}  // namespace

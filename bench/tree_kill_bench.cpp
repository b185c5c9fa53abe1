// Ending a process tree on a machine with a few thousand idle processes, side by side with
// psutil doing children(recursive=True), terminate and wait_procs on an identical tree.
//
//   tree_kill_bench [idle processes, default 3000] [rounds, default 15] [children, default 10]
//                   [chain depth, default 2]
//
// Each tree is a root with `children` chains of `depth` processes that end on SIGTERM. It is
// built by a holder process (this program with --tree) that reaps every member at once, so no
// zombie lingers for either side to wait on.
//
// Goal: at most half of psutil's time with 3,000 idle processes.
//
//   tree_kill_bench --forking [members, default 1000] [forks a second, default 100]
//                   [grace seconds, default 5] [rounds, default 3]
//
// A tree whose every member forks (the process helper with -i -F, ignoring SIGTERM), grown to
// `members` processes, then ended with kill_process_tree: its time, answer and the members left
// right after it. Goal: the tree ends whole (no member left, success) within the grace period
// plus 3 seconds.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crowd.hpp"
#include "platform/proc_stats.hpp"
#include "platform/process.hpp"
#include "server_backend/server_backend.hpp"
#include "unit/proc_test_support.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The holder: builds the tree, prints its root's PID once every member runs, then reaps until
// the whole tree has gone.
int hold_tree(int children, int depth) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t root = ::fork();
  if (root == 0) {
    ::close(ready[0]);
    for (int c = 0; c < children; ++c) {
      if (::fork() == 0) {
        for (int d = 1; d < depth; ++d) {
          if (::fork() != 0) break;  // the parent stays at its level; the child goes deeper
        }
        const pid_t self = ::getpid();
        (void)!::write(ready[1], &self, sizeof self);
        for (;;) ::pause();
      }
    }
    const pid_t self = ::getpid();
    (void)!::write(ready[1], &self, sizeof self);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  const int members = 1 + children * depth;
  for (int i = 0; i < members; ++i) {
    pid_t p;
    if (::read(ready[0], &p, sizeof p) != sizeof p) return 1;
  }
  std::printf("%d\n", static_cast<int>(root));
  std::fflush(stdout);
  int st;
  while (::waitpid(-1, &st, 0) > 0 || errno == EINTR) {
  }
  return 0;
}

struct Holder {
  pid_t pid = -1;
  int root = -1;
};

Holder start_holder(const char* self, int children, int depth) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  const std::string c = std::to_string(children), d = std::to_string(depth);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--tree"), const_cast<char*>(c.c_str()),
                  const_cast<char*>(d.c_str()), nullptr};
  Holder h;
  const int rc = ::posix_spawn(&h.pid, self, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return {};
  }
  char buf[32] = {};
  std::size_t got = 0;
  while (got < sizeof buf - 1) {
    const ssize_t n = ::read(out[0], buf + got, 1);
    if (n <= 0 || buf[got] == '\n') break;
    ++got;
  }
  ::close(out[0]);
  h.root = std::atoi(buf);
  return h;
}

// The running members of process group `pgid`, wherever their parents have gone.
int group_size(int pgid) { return static_cast<int>(kxtest::group_members(pgid).size()); }

int forking_trees(int members, int forks_per_second, double grace, int rounds) {
  // Members orphaned by the kill come to us, so none lingers as a zombie between rounds.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    // The helper's tree in a process group of its own, every member forking on request.
    std::optional<kxtest::HelperTree> tree;
    try {
      tree.emplace(kxtest::helper_program(),
                   std::vector<std::string>{"-i", "-F", std::to_string(std::max(1, 1000 / forks_per_second))});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "could not start the process helper (build the tests' fixtures): %s\n", e.what());
      return 1;
    }
    const pid_t root = tree->pid();
    const auto grow_start = Clock::now();
    while (group_size(root) < members && Clock::now() - grow_start < std::chrono::seconds(50))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int at_start = group_size(root);
    const auto t = Clock::now();
    const auto r = server_backend::kill_process_tree(root, std::chrono::duration<double>(grace));
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    const int left = group_size(root);
    times.push_back(s);
    std::printf("round %d: %4d members, kill_process_tree %7.2f s, %s, %d members left\n", round + 1, at_start, s,
                r.ok ? "success" : ("failure (" + r.message.substr(0, 60) + ")").c_str(), left);
    std::fflush(stdout);
    tree.reset();  // kills the group and reaps the root
    int st;
    while (::waitpid(-1, &st, 0) > 0 || errno == EINTR) {
    }
  }
  std::printf("every member forking, %d a second, grace %.1f s: median %.2f s (goal: whole, within %.1f s)\n",
              forks_per_second, grace, median(times), grace + 3.0);
  return 0;
}

const char* python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

const char* kPsutilScript = R"PY(
import statistics, subprocess, sys, time
import psutil
holder, children, depth, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
times = []
for _ in range(rounds):
    h = subprocess.Popen([holder, "--tree", children, depth], stdout=subprocess.PIPE)
    root = int(h.stdout.readline())
    t = time.perf_counter()
    p = psutil.Process(root)
    procs = p.children(recursive=True) + [p]
    for q in procs:
        try:
            q.terminate()
        except psutil.NoSuchProcess:
            pass
    gone, alive = psutil.wait_procs(procs, timeout=5)
    for q in alive:
        q.kill()
    times.append(time.perf_counter() - t)
    h.wait()
print(statistics.median(times))
)PY";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--tree") return hold_tree(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc > 1 && std::string(argv[1]) == "--forking") {
    return forking_trees(argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000,
                         argc > 3 ? std::max(1, std::atoi(argv[3])) : 100, argc > 4 ? std::atof(argv[4]) : 5.0,
                         argc > 5 ? std::max(1, std::atoi(argv[5])) : 3);
  }
  const int idle = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  const int children = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  const int depth = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';

  kxbench::Crowd crowd;
  for (int i = 0; i < idle; ++i) {
    if (crowd.spawn_sleeper() < 0) {
      std::fprintf(stderr, "could start only %d idle processes\n", i);
      break;
    }
  }
  const auto procs = platform::process_list().size();

  std::vector<double> ours;
  bool all_ok = true;
  for (int i = 0; i < rounds + 2; ++i) {
    const Holder h = start_holder(self, children, depth);
    if (h.root <= 0) {
      std::fprintf(stderr, "could not build a tree\n");
      return 1;
    }
    const auto t = Clock::now();
    const auto r = server_backend::kill_process_tree(h.root);
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    all_ok = all_ok && r.ok && r.message == "killed process tree PID " + std::to_string(h.root);
    int st;
    ::waitpid(h.pid, &st, 0);
    if (i >= 2) ours.push_back(s);  // the first rounds warm the caches
  }

  // The share of it that goes to finding the descendants.
  std::vector<double> finding;
  for (int i = 0; i < std::max(3, rounds / 3); ++i) {
    const Holder h = start_holder(self, children, depth);
    const auto t = Clock::now();
    const auto found = platform::Process(h.root).descendants();
    finding.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    all_ok = all_ok && found.size() == static_cast<std::size_t>(children * depth);
    server_backend::kill_process_tree(h.root);
    int st;
    ::waitpid(h.pid, &st, 0);
  }

  const auto py = platform::run_command(
      {python(), "-c", kPsutilScript, self, std::to_string(children), std::to_string(depth), std::to_string(rounds)},
      std::chrono::seconds(600));
  double psutil_s = -1;
  if (py.started && py.exit_code == 0) std::sscanf(py.out.c_str(), "%lf", &psutil_s);

  const double o = median(ours);
  std::printf("processes running:              %zu (%d idle started)\n", procs, idle);
  std::printf("tree:                           %d processes (%d chains of %d under the root)\n", 1 + children * depth,
              children, depth);
  std::printf("kill_process_tree:              %8.2f ms median%s\n", o * 1e3, all_ok ? "" : " (unexpected answer)");
  std::printf("  of which finding descendants: %8.2f ms median\n", median(finding) * 1e3);
  if (psutil_s > 0) {
    std::printf("psutil children+terminate+wait: %8.2f ms median\n", psutil_s * 1e3);
    std::printf("ours / psutil = %.3f   (goal <= 0.5)\n", o / psutil_s);
  } else {
    std::printf("psutil: not measured: %s%s\n", py.error.c_str(), py.err.c_str());
  }
  return 0;
}

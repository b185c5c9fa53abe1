/*
 * Supports tests that drive real processes and sockets: it finds and copies a helper executable,
 * reads process states from /proc, and builds loopback listeners, including one that survives only
 * as a descriptor queued in an unreceived local message. HelperTree spawns the program as leader
 * of a new process group with stdout piped back, and its constructor blocks until the expected
 * number of output lines are parsed. Its destructor kills that whole group and reaps the root.
 * group_members finds a group's live processes by scanning /proc, so it also catches members whose
 * parents have ended.
 */
#pragma once
// Helpers for tests that use real processes and sockets: temporary folders, trees of the
// kx_proc_helper program, loopback sockets without an owning process.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptor_passing.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace kxtest {

namespace fs = std::filesystem;

// KX_BINARY_DIR must be defined at compile time; the helper's relative location is fixed here.
inline fs::path helper_program() { return fs::path(KX_BINARY_DIR) / "tests/fixtures/proc_helper/kx_proc_helper"; }

// A copy of the helper program under the file name `name`.
inline fs::path copy_helper(const fs::path& dir, const std::string& name) {
  const fs::path to = dir / name;
  // overwrite_existing lets repeated calls with the same name replace the copy. The permissions
  // set next amount to mode 0755, so the copy is executable whatever the source mode was.
  fs::copy_file(helper_program(), to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec);
  return to;
}

// The state letter of /proc/<pid>/stat, or '\0' when there is no such process.
inline char proc_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' is used because the command name in parentheses may itself hold ')' or spaces.
  // For "12 (a) b) S 1" the state two characters later is 'S'. A missing file reads as empty,
  // gives npos, and so returns '\0'.
  const auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return '\0';
  return content[close + 2];
}

// Runs and is not a zombie.
inline bool alive(int pid) {
  const char s = proc_state(pid);
  return s != '\0' && s != 'Z' && s != 'X';
}

// One parsed output line: the first word is skipped, then come a pid and any number of ports.
struct ReadyLine {
  int pid = 0;
  std::vector<int> ports;
};

// A tree of helper processes in a process group of its own; the whole group is killed and the
// root reaped when this goes away.
class HelperTree {
 public:
  HelperTree(const fs::path& program, const std::vector<std::string>& args, int expected_lines = 1,
             const std::string& argv0 = {}) {
    int fds[2];
    // Both ends are close-on-exec, so only the dup2 onto stdout carries the write end into the
    // child.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    _out = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group id 0 together with POSIX_SPAWN_SETPGROUP makes the child lead a new group whose id
    // equals its pid. The destructor's group kill and group_members(pid) rely on that.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask keeps the child from inheriting signals the test thread has blocked.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // argv0 lets the process show another name while still executing `program`.
    std::vector<std::string> all{argv0.empty() ? program.string() : argv0};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
    _pid = pid;
    read_lines(expected_lines);
  }
  // Killing comes before reaping so that waitpid can see the root end. The root is reaped within 5
  // s; descendants that were reparented are not reaped here.
  ~HelperTree() {
    ::kill(-_pid, SIGKILL);
    ::kill(_pid, SIGKILL);
    reap(std::chrono::seconds(5));
    ::close(_out);
  }
  HelperTree(const HelperTree&) = delete;
  HelperTree& operator=(const HelperTree&) = delete;

  int pid() const { return _pid; }
  const std::vector<ReadyLine>& lines() const { return _lines; }
  // This is a linear search for the line whose pid equals the root's, and it throws when the root
  // never reported.
  const ReadyLine& root_line() const {
    for (const auto& l : _lines)
      if (l.pid == _pid) return l;
    throw std::runtime_error("no ready line of the root");
  }
  // at() throws when the root line has fewer than i+1 ports.
  int port(std::size_t i = 0) const { return root_line().ports.at(i); }
  std::vector<int> pids() const {
    std::vector<int> out;
    for (const auto& l : _lines) out.push_back(l.pid);
    return out;
  }

  // Reaps the root once it has ended (it is our child); true when it was reaped.
  bool reap(std::chrono::duration<double> timeout) {
    // _reaped remembers success, so waitpid is never repeated on a pid that was already collected.
    if (_reaped) return true;
    _reaped = kxtest::wait_until(
        [this] {
          int st = 0;
          return ::waitpid(_pid, &st, WNOHANG) == _pid;
        },
        timeout);
    return _reaped;
  }

 private:
  void read_lines(int expected) {
    std::string buf;
    // The 15 s deadline is passed through kxtest::scaled before use.
    const auto end = std::chrono::steady_clock::now() + kxtest::scaled(std::chrono::seconds(15));
    while (static_cast<int>(_lines.size()) < expected) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("helper did not get ready");
      pollfd p{_out, POLLIN, 0};
      // A poll timeout or error loops back, and the deadline check above decides whether to give
      // up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(_out, chunk, sizeof chunk);
      // A return of 0 means every holder of stdout closed it before enough lines arrived.
      if (n <= 0) throw std::runtime_error("helper ended before getting ready");
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      // A line may be split across chunks, so only complete lines are consumed and the partial
      // tail stays in buf. For example, "x 123 4000 4001" gives pid 123 and ports {4000, 4001}.
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::istringstream line(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        std::string word;
        ReadyLine r;
        line >> word >> r.pid;
        // Extraction stops at the first non-number; a line whose pid does not parse keeps pid 0.
        for (int p; line >> p;) r.ports.push_back(p);
        _lines.push_back(r);
      }
    }
  }

  int _pid = 0;
  int _out = -1;
  bool _reaped = false;
  std::vector<ReadyLine> _lines;
};

// Returns the port actually bound, such as the one the kernel picked for port 0, choosing the IPv4
// or IPv6 layout by address family.
inline int bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Port 0 lets the kernel choose. reuse_port lets several sockets bind the same loopback port, and
// the backlog is 4.
inline int loopback_listener(int port = 0, bool reuse_port = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  return fd;
}

inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect on loopback");
  }
  return fd;
}

// A listening loopback socket that no process holds: its only reference is a descriptor in
// flight in a local message that nobody has received yet.
class OwnerlessListener {
 public:
  // After sending, this object's own copy of the listener is closed. The socket then stays open
  // only through the queued message, until the pair is closed in the destructor. The port is read
  // before that close, since no descriptor remains afterwards.
  explicit OwnerlessListener(int port = 0, bool reuse_port = false) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _pair) != 0) throw std::runtime_error("socketpair");
    const int fd = loopback_listener(port, reuse_port);
    _port = bound_port(fd);
    if (!send_descriptor(_pair[0], fd)) throw std::runtime_error("sendmsg");
    ::close(fd);
  }
  ~OwnerlessListener() {
    ::close(_pair[0]);
    ::close(_pair[1]);
  }
  OwnerlessListener(const OwnerlessListener&) = delete;
  OwnerlessListener& operator=(const OwnerlessListener&) = delete;
  int port() const { return _port; }

 private:
  int _pair[2] = {-1, -1};
  int _port = 0;
};

inline std::vector<std::string> read_lines(const fs::path& file) { return record_lines(read_file(file)); }

// The running processes of process group `pgid`, wherever their parents have gone.
inline std::vector<int> group_members(int pgid) {
  std::vector<int> out;
  std::error_code ec;
  // The error_code overload turns an unreadable /proc into an empty result instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries are processes; names such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with the system's calls: a process that ends meanwhile fails the read with ESRCH,
    // which the standard streams turn into an exception.
    const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    const std::string content(buf, static_cast<std::size_t>(n));
    const auto close = content.rfind(')');
    if (close == std::string::npos) continue;
    // After ") " the fields run state, parent pid, then process group, in that order.
    std::istringstream fields(content.substr(close + 2));
    char state = '?';
    int ppid = 0, group = 0;
    if (!(fields >> state >> ppid >> group)) continue;
    // Zombie ('Z') and dead ('X') entries are excluded, as in alive().
    if (group == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace kxtest

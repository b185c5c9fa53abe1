#pragma once
// A private X server for the tests of one process, and how the X server sees the manager window.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"

extern char** environ;

namespace kxtest {

namespace detail {

// The private X server of this test process. It listens only on an abstract socket, which
// belongs to the test's network namespace, and takes no lock file of the X server's own: X
// servers of tests in other PID namespaces would take it for a stale one (its PID is not theirs
// to see) and reuse the number. The number is claimed with a file of ours instead.
//
// It is started when a test first asks for it and ends with the process, never with the test:
// Tk keeps its connection to every X server it has opened until the process ends, and ends the
// process when one of them goes away. The cases of a program run whole as one process take it
// in turn; under ctest every case is a process of its own and so has a server of its own.
// A test whose windows are only those of other processes can have one of its own, with a
// screen of the size it needs ("800x600x24"), that ends as it goes.
class PrivateXServer {
 public:
  explicit PrivateXServer(std::string screen = "1024x768x24") : _screen(std::move(screen)) {}
  ~PrivateXServer() {
    // A forked child that ends through exit() must not end its parent's server.
    if (::getpid() == _owner) stop();
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // The display name of the server, started now unless it is already running.
  const std::string& display() {
    if (_pid > 0) {
      if (::waitpid(_pid, nullptr, WNOHANG) == 0) return _name;
      _pid = -1;  // it ended (and is reaped now): a signal could reach another process
    }
    stop();
    start();
    return _name;
  }

 private:
  void start() {
    // The display number must still be ours alone: the server's compiled keymap goes to a
    // file named after it in a folder every test shares.
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && _claim.empty(); ++attempt) {
      const int n = 200 + static_cast<int>(rd() % 50000);
      const std::string claim = "/tmp/.kx-test-display-" + std::to_string(n);
      const int fd = ::open(claim.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      ::close(fd);
      _claim = claim;
      _name = ":" + std::to_string(n);
    }
    if (_claim.empty()) throw std::runtime_error("no free display number");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const std::string errors = _claim + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {"Xvfb",  _name,       "-displayfd", "3",         "-screen", "0",
                                     _screen, "-nolisten", "tcp",        "-nolisten", "unix",    "-nolock"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&_pid, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      _pid = -1;
      throw std::runtime_error("cannot start Xvfb");
    }
    _owner = ::getpid();
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      std::ifstream in(errors);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string name = _name;
      stop();
      throw std::runtime_error("Xvfb " + name + " did not start: " + text);
    }
    std::remove(errors.c_str());
  }
  void stop() {
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      ::waitpid(_pid, nullptr, 0);
      _pid = -1;
    }
    if (!_claim.empty()) std::remove(_claim.c_str());
    _claim.clear();
    _name.clear();
  }

  std::string _screen;
  pid_t _pid = -1;
  pid_t _owner = -1;
  std::string _name, _claim;
};

inline PrivateXServer& private_x_server() {
  static PrivateXServer server;
  return server;
}

}  // namespace detail

// The private X server of this test process (see detail::PrivateXServer), named in DISPLAY
// while this lives: windows of tests that run at the same time never meet.
class PrivateDisplay {
 public:
  PrivateDisplay() : _name(detail::private_x_server().display()) { _env.set("DISPLAY", _name.c_str()); }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  const std::string& name() const { return _name; }

 private:
  std::string _name;
  ScopedEnv _env;
};

// The output of a command line run through the shell (the test's own fixed commands only).
inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// How the X server sees the manager window: "IsViewable", "IsUnMapped", or "" when absent.
inline std::string window_map_state() {
  const std::string out = command_output("xwininfo -name 'Kestrix Server Manager' 2>/dev/null");
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Map State: (\\w+)"))) return m[1];
  return "";
}

}  // namespace kxtest

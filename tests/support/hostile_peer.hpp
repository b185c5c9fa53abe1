#pragma once
// Starts the hostile HTTP peer (tests/fixtures/hostile_peer) on a free loopback port for one
// test and stops it again. Header-only.
//
//   kxtest::HostilePeer peer({"/api/=endless-close"});   // listening once this returns
//   peer.url("/api/system-info")                          // "http://127.0.0.1:<port>/api/..."
//   peer.set_rules({"/api/=normal"});                     // from the next connection on
//   peer.stop();                                          // ends every open connection too

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_server.hpp"
#include "support/time_scale.hpp"

namespace kxtest {

inline std::filesystem::path hostile_peer_exe() {
  return std::filesystem::path(KX_BINARY_DIR) / "fixtures" / "kx_hostile_peer";
}

class HostilePeer {
 public:
  explicit HostilePeer(const std::vector<std::string>& rules, int interval_ms = 100) : _dir("kx-peer") {
    set_rules(rules);
    std::vector<std::string> args{
        hostile_peer_exe().string(), "--port-file",   (_dir.path() / "port").string(), "--control",
        control_file().string(),     "--interval-ms", std::to_string(interval_ms)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&_pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    while (!std::filesystem::exists(_dir.path() / "port")) {
      int status = 0;
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _pid = -1;
        throw std::runtime_error("the hostile peer ended before it listened");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("the hostile peer did not start listening");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _port = std::stoi(read_text(_dir.path() / "port"));
  }
  ~HostilePeer() { stop(); }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  int port() const { return _port; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + std::string(path);
  }

  // "PREFIX=MODE" lines; see the peer's own description for the modes.
  void set_rules(const std::vector<std::string>& rules) {
    std::string text;
    for (const auto& r : rules) text += r + "\n";
    write_text(control_file(), text);
  }

  // Kills the peer, which closes every connection it holds. Safe to call twice.
  void stop() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
  }

 private:
  std::filesystem::path control_file() const { return _dir.path() / "control"; }

  TempDir _dir;
  pid_t _pid = -1;
  int _port = 0;
};

// The resident size of this process, in bytes.
inline long long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

template <typename Result>
struct GuardedRun {
  Result result{};
  bool ended_by_itself = false;  // false: the guard had to stop the peer
  std::chrono::steady_clock::duration took{};
};

// Runs `call` on a thread of its own against `peer`. When it has not returned after
// `patience` (on the run's time scale), or this process has grown by more than `max_growth` bytes meanwhile, the peer
// is stopped, which ends a call that is still reading from it; so a client that never stops or never stops growing
// fails its test instead of hanging it or exhausting the machine.
template <typename F>
auto run_guarded(HostilePeer& peer, F call, std::chrono::steady_clock::duration patience = std::chrono::seconds(30),
                 long long max_growth = 256LL << 20) {
  GuardedRun<decltype(call())> run;
  const long long base = resident_bytes();
  const auto started = std::chrono::steady_clock::now();
  auto future = std::async(std::launch::async, call);
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() - started > scaled(patience) || resident_bytes() - base > max_growth) {
      peer.stop();
      run.result = future.get();
      run.took = std::chrono::steady_clock::now() - started;
      return run;
    }
  }
  run.result = future.get();
  run.took = std::chrono::steady_clock::now() - started;
  run.ended_by_itself = true;
  return run;
}

}  // namespace kxtest

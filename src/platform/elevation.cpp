#include "platform/elevation.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.hpp"

namespace platform {

namespace {

constexpr const char* kHelper = "pkexec";

// The kernel's command name of a running process; empty when it cannot be read.
std::string command_name(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

bool is_user_an_admin() { return ::geteuid() == 0; }

ElevationResult shell_execute_runas(const std::string& program, const std::vector<std::string>& args) {
  // pkexec shows the prompt and, once the operator agrees, replaces itself with the program; it
  // answers 126 when the prompt was dismissed and 127 when the operator could not be authorised.
  // So the prompt has been answered as soon as the process is no longer pkexec (it has become
  // the program, which we never wait for) or has ended.
  std::vector<std::string> argv{kHelper, program};
  argv.insert(argv.end(), args.begin(), args.end());
  ElevationResult r;
  r.called = true;
  const SpawnResult spawned = spawn_from_path(argv);
  if (!spawned.child) {
    r.code = 2;  // the shell's "file not found"
    return r;
  }
  // The shell's convention: above 32 when the program was started, 5 (access denied) when refused.
  constexpr int kStarted = 42, kRefused = 5;
  // The prompt may stay open as long as the operator likes; a day stands for no limit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::hours(24);
  while (std::chrono::steady_clock::now() < until) {
    if (const auto code = spawned.child->exit_code()) {
      r.code = (*code == 126 || *code == 127) ? kRefused : kStarted;
      return r;
    }
    const std::string name = command_name(spawned.child->pid());
    if (!name.empty() && name != kHelper) {
      r.code = kStarted;  // the handle goes; the program is reaped in the background when it ends
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.code = kStarted;
  return r;
}

}  // namespace platform

#pragma once
// The manager executable run as a process of the test's own, its standard error going to a file.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace kxtest {

inline const std::string MANAGER_EXE = KX_BINARY_DIR "/bin/ZozuvivUzazarUvidizo";

class ManagerProcess {
 public:
  // Starts the manager with `args` and this process's environment. `before_start`, when given,
  // is called here with the new process's PID before the manager's program runs in it, for what
  // must be in place before the manager looks (names made from its PID, say).
  ManagerProcess(const std::vector<std::string>& args, const std::filesystem::path& err,
                 const std::function<void(pid_t)>& before_start = {})
      : _err(err) {
    std::vector<std::string> words{MANAGER_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int go[2];
    if (err_fd < 0 || ::pipe2(go, O_CLOEXEC) != 0) {
      if (err_fd >= 0) ::close(err_fd);
      return;
    }
    _pid = ::fork();
    if (_pid == 0) {
      // Only async-signal-safe calls here: the test process has other threads.
      ::close(go[1]);
      char c;
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      if (::dup2(err_fd, 2) < 0) ::_exit(127);
      ::execve(MANAGER_EXE.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    ::close(go[0]);
    ::close(err_fd);
    try {
      if (_pid > 0 && before_start) before_start(_pid);
    } catch (...) {
      ::kill(_pid, SIGKILL);
      ::close(go[1]);
      ::waitpid(_pid, nullptr, 0);
      throw;
    }
    ::close(go[1]);  // the child goes on once the pipe is closed
  }
  ~ManagerProcess() {
    if (_pid > 0 && !_status) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  ManagerProcess(const ManagerProcess&) = delete;
  ManagerProcess& operator=(const ManagerProcess&) = delete;

  pid_t pid() const { return _pid; }
  // The exit status once the process has ended within `timeout` (128 + N after signal N).
  std::optional<int> wait(std::chrono::duration<double> timeout) {
    if (_pid <= 0) return std::nullopt;
    wait_until(
        [&] {
          int st = 0;
          if (!_status && ::waitpid(_pid, &st, WNOHANG) == _pid)
            _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return _status.has_value();
        },
        timeout);
    return _status;
  }
  std::string err() const { return read_file(_err); }

 private:
  pid_t _pid = -1;
  std::filesystem::path _err;
  std::optional<int> _status;
};

}  // namespace kxtest

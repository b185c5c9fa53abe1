#pragma once
// Shared by the tests of the window's actions, PORTS tab and diagnostics: every text the status
// bar is given, dialogs that answer by themselves and say which icon they were asked for, and a
// process that sleeps until it is killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gui/window/app_window.hpp"
#include "gui/window_support.hpp"
#include "server_backend/server_backend.hpp"

extern char** environ;

namespace kxtest {

// Every value written to the status bar's variable, in order (a Tcl write trace).
class StatusLog {
 public:
  explicit StatusLog(gui::ServerManagerWindow& w) : _w(w) {
    _cmd = probe(w).root.command(
        [this](const std::vector<std::string>&) { texts.push_back(probe(_w).status_var->get()); });
    probe(w).root.call({"trace", "add", "variable", probe(w).status_var->name(), "write", _cmd.script()});
  }
  // The first text at or after `from` that starts with `prefix`, or "" when none.
  std::string find(const std::string& prefix, std::size_t from = 0) const {
    for (std::size_t i = from; i < texts.size(); ++i) {
      if (texts[i].starts_with(prefix)) return texts[i];
    }
    return "";
  }
  bool has(const std::string& prefix, std::size_t from = 0) const { return !find(prefix, from).empty(); }

  std::vector<std::string> texts;

 private:
  gui::ServerManagerWindow& _w;
  gui::tk::Command _cmd;
};

// Records every box; questions answer `answer`.
using Boxes = RecordedDialogs;

inline void press(gui::ServerManagerWindow& w, const std::string& button) { probe(w).root.call({button, "invoke"}); }

// A child that sleeps until killed; reaped at the end.
class Sleeper {
 public:
  Sleeper() {
    char sleep_path[] = "/bin/sleep";
    char arg[] = "300";
    char* argv[] = {sleep_path, arg, nullptr};
    if (posix_spawn(&_pid, sleep_path, nullptr, nullptr, argv, environ) != 0) _pid = -1;
  }
  ~Sleeper() {
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  int pid() const { return _pid; }
  // Still running (a zombie has ended).
  bool alive() const {
    const std::string stat = read_file("/proc/" + std::to_string(_pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
  }

 private:
  pid_t _pid = -1;
};

// A program of no concern to the manager ("python3") listening on a loopback port; it never
// answers. Ready when the constructor returns.
class ForeignListener {
 public:
  explicit ForeignListener(int port) {
    std::string script =
        "import socket, time\n"
        "s = socket.socket()\n"
        "s.bind(('127.0.0.1', " +
        std::to_string(port) +
        "))\n"
        "s.listen()\n"
        "time.sleep(300)\n";
    std::string py = "python3", dash_c = "-c";
    char* argv[] = {py.data(), dash_c.data(), script.data(), nullptr};
    if (posix_spawnp(&_pid, "python3", nullptr, nullptr, argv, environ) != 0) {
      _pid = -1;
      ADD_FAILURE() << "cannot start python3";
      return;
    }
    for (int i = 0; i < 1000; ++i) {
      if (!server_backend::list_port_listeners(std::vector<int>{port}).empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the foreign listener did not come up";
  }
  ~ForeignListener() {
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  int pid() const { return _pid; }

 private:
  pid_t _pid = -1;
};

}  // namespace kxtest

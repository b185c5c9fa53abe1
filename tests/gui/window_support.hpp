#pragma once
// Shared by the tests of the manager window: a private data, logs and install folder with a
// configuration that points at a chosen loopback port, the stand-in commands on PATH, and
// ways to let the event loop run until something has happened.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/window/app_window.hpp"
#include "gui/window_probe.hpp"
#include "support/sc_stub.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace kxtest {

// Folders and settings of one window under test. The "sc" stand-in knows no service, so the
// backend is the direct process unless a test installs one. The environment it sets, and what a
// test sets through `vars`, is put back when it goes.
struct WindowEnv {
  TempDir dir;
  ScStub sc;
  ScopedEnv vars;
  std::filesystem::path data = dir / "data";
  std::filesystem::path logs = dir / "logs";
  std::filesystem::path config = dir / "data" / "config.json";
  std::filesystem::path install = dir / "install";
  std::filesystem::path opened = dir / "xdg-open.log";
  int port;

  explicit WindowEnv(int server_port = unused_port(), std::filesystem::path logs_dir = {}) : port(server_port) {
    if (!logs_dir.empty()) logs = std::move(logs_dir);
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(install);
    write_file(config, "{\"server\": {\"port\": " + std::to_string(port) + ", \"port_redirect_enabled\": false}}");
    write_file(data / "service-monitor.json", "{\"install_dir\": \"" + install.string() + "\"}");
    vars.set("KESTRIX_DATA_DIR", data.c_str());
    vars.set("KESTRIX_LOG_DIR", logs.c_str());
    vars.set("KESTRIX_CONFIG_FILE", config.c_str());
    vars.set("KESTRIX_SERVICE_NAME", "KestrixTest");
    vars.set("KX_XDG_OPEN_LOG", opened.c_str());
    // Supervision off: a restart of the direct process would end every server process on the
    // machine by name, the test servers of other tests included. Tests that want it turn it on.
    vars.set("KESTRIX_MGR_AUTO_RESTART", "0");
  }

  // Makes the server reachable through a second port as well: the health URLs are then the one
  // on `port` and "http://127.0.0.1:<front_port>/health", in that order. Before the window is built.
  void add_front_door(int front_port) const {
    write_file(config, "{\"server\": {\"port\": " + std::to_string(port) +
                           ", \"port_redirect_enabled\": true, \"port_redirect_from\": " + std::to_string(front_port) +
                           "}}");
  }

  // The argument lists the stand-in opener received, in order.
  std::vector<std::vector<std::string>> opened_calls() const {
    std::vector<std::vector<std::string>> calls{{}};
    const std::string text = read_file(opened);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      if (line == "--end--") calls.emplace_back();
      else calls.back().push_back(line);
      start = end == std::string::npos ? text.size() : end + 1;
    }
    calls.pop_back();
    return calls;
  }
};

// Lets the event loop run until `done` answers true or `until` passes; answers `done()`.
inline bool pump_until_time(gui::ServerManagerWindow& w, const std::function<bool()>& done,
                            std::chrono::steady_clock::time_point until) {
  while (true) {
    probe(w).root.update();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Lets the event loop run until `done` answers true or `timeout` passes (a bound as wait_until's);
// answers `done()`.
inline bool pump_until(gui::ServerManagerWindow& w, const std::function<bool()>& done,
                       WaitBound timeout = std::chrono::seconds(10)) {
  return pump_until_time(w, done, std::chrono::steady_clock::now() + timeout.get());
}

// Lets the event loop run for `how_long`, as it is: what the window does meanwhile is checked.
inline void pump_for(gui::ServerManagerWindow& w, std::chrono::duration<double> how_long) {
  pump_until_time(
      w, [] { return false; },
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(how_long));
}

inline std::shared_ptr<const gui::Snapshot> stored_snapshot(gui::ServerManagerWindow& w) {
  return probe(w)._snapshot.load();
}

// Waits until the poll thread has stored its first snapshot.
inline bool wait_first_snapshot(gui::ServerManagerWindow& w, WaitBound timeout = std::chrono::seconds(20)) {
  return pump_until(
      w,
      [&] {
        auto s = stored_snapshot(w);
        return s && !s->empty();
      },
      timeout);
}

// The whole content of a text widget, without the line feed Tk keeps after the last line.
inline std::string text_of(gui::ServerManagerWindow& w, const std::string& widget) {
  return probe(w).root.call({widget, "get", "1.0", "end-1c"}).str();
}

inline std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Dialogs that record what they were asked instead of waiting for a click.
struct RecordedDialogs {
  struct Box {
    std::string kind, title, text;
    bool warning_icon = false;
  };
  std::vector<Box> boxes;
  bool answer = false;

  void install(gui::ServerManagerWindow& w) {
    probe(w).dialogs.info = [this](const std::string& t, const std::string& m) { boxes.push_back({"info", t, m}); };
    probe(w).dialogs.warning = [this](const std::string& t, const std::string& m) {
      boxes.push_back({"warning", t, m});
    };
    probe(w).dialogs.error = [this](const std::string& t, const std::string& m) { boxes.push_back({"error", t, m}); };
    probe(w).dialogs.ask_yes_no = [this](const std::string& t, const std::string& m, bool warning_icon) {
      boxes.push_back({"question", t, m, warning_icon});
      return answer;
    };
  }
};

// Threads of this process whose name is `name`. A thread that leaves while it is looked at
// is not counted.
inline int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    if (!std::getline(in, comm)) continue;
    if (comm == name) ++n;
  }
  return n;
}

// Waits up to `timeout` for the last thread named `name` to leave the process (a thread is
// still listed for a moment after its work is done); answers whether it left.
inline bool no_thread_named(const std::string& name, WaitBound timeout) {
  return wait_until([&] { return threads_named(name) == 0; }, timeout);
}

}  // namespace kxtest

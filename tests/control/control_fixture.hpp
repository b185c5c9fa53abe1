#pragma once
// A server install around the test server: an install folder holding "Kestrix", a data folder
// with its config.json on a free port, and the configuration record that names them. The test
// program runs in a PID namespace of its own (under ctest, each case does), so the only
// "Kestrix" processes are its own; each case ends them.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "server_backend/server_backend.hpp"
#include "server_backend/state.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

namespace kxtest {

// Puts server_backend's process-wide state back as a fresh process has it (the server we
// started, the freeze count, the cooldown, the hourly tally, the last request seen), so that
// the next case run in this process starts from where a case of its own would. The server we
// started is killed and waited for first.
inline void reset_server_backend_state() {
  namespace d = server_backend::detail;
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard<std::mutex> lock(d::state_mutex);
    child = std::move(d::PROCESS);
    d::_freeze_fail_count = 0;
    d::_last_auto_restart_mono = {};
    d::_auto_restart_times.clear();
    d::_last_restart_request_mtime = {};
    d::DOCKER_CLI_MISSING = false;
  }
  if (child && !child->has_ended()) {
    ::kill(child->pid(), SIGKILL);
    wait_until([&] { return child->has_ended(); }, std::chrono::seconds(5));
  }
}

class ServerInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    port = unused_port();
    fs::create_directories(install_dir());
    fs::create_symlink(test_server_exe(), install_dir() / "Kestrix");
    write_file(data_dir() / "config.json", "{\"server\": {\"port\": " + std::to_string(port) + "}}");
    // A server we start ourselves reads its behaviour from this file while it runs.
    write_file(control_path(), "");
    vars.set("KX_TEST_SERVER_OPTS", ("--control " + control_path().string()).c_str());
    cfg.service_name = "Kestrix";
    cfg.data_root = data_dir();
    cfg.logs_dir = data_dir() / "logs";
    cfg.config_file = data_dir() / "config.json";
    cfg.health_url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    cfg.health_urls = {cfg.health_url};
    cfg.hub_url = "http://localhost:" + std::to_string(port) + "/";
    cfg.settings_url = cfg.hub_url + "settings.html";
    cfg.install_dir = install_dir();
    cfg.server_exe = install_dir() / "Kestrix";
  }

  void TearDown() override {
    // Leave nothing running behind the test, and nothing of it in server_backend's state.
    for (int pid : server_backend::find_server_pids()) ::kill(pid, SIGKILL);
    reset_server_backend_state();
  }

  fs::path install_dir() const { return tmp.path() / "inst"; }
  fs::path data_dir() const { return tmp.path() / "data"; }
  fs::path control_path() const { return tmp.path() / "control"; }

  // Changes how a server started by the manager behaves from now on ("hang=1", ...).
  void control(const std::string& lines) { write_file(control_path(), lines); }

  server_backend::ServerBackend backend(server_backend::BackendKind kind = server_backend::BackendKind::PROCESS) const {
    return {kind, cfg.service_name, cfg};
  }

  // Waits until the health URL answers 200 (or the time runs out).
  bool wait_healthy(std::chrono::duration<double> timeout = std::chrono::seconds(10)) const {
    return wait_until([&] { return server_backend::probe_health(cfg.health_url, std::chrono::milliseconds(500)).ok; },
                      timeout);
  }

  TempDir tmp;
  // What the fixture and the test set in the environment, put back when the test ends.
  ScopedEnv vars;
  int port = 0;
  server_backend::MonitorConfig cfg;
};

// A copy of a small program under another name, started and killed with the test.
class NamedProcess {
 public:
  NamedProcess(const fs::path& dir, const std::string& name) {
    const fs::path exe = dir / name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    auto s = platform::spawn_in_own_session({exe.string(), "60"}, dir, {});
    if (!s.child) throw std::runtime_error(s.error);
    _child = s.child;
    // Until it has exec'd, the process still carries the spawner's name.
    wait_until([&] { return read_text("/proc/" + std::to_string(pid()) + "/comm").rfind(name.substr(0, 15), 0) == 0; },
               std::chrono::seconds(1));
  }
  ~NamedProcess() {
    ::kill(pid(), SIGKILL);
    wait_until([&] { return _child->has_ended(); }, std::chrono::seconds(1));
  }
  int pid() const { return _child->pid(); }

 private:
  std::shared_ptr<platform::ChildProcess> _child;
};

}  // namespace kxtest

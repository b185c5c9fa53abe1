#pragma once
// Starts the stand-in Kestrix server (tests/fixtures/test_server) on a free loopback port for
// one test and stops it again; also a scratch folder and a free-port finder. Header-only, so
// any test binary can include it ("support/test_server.hpp").
//
//   kxtest::TestServer srv;                    // listening once the constructor returns
//   srv.url("/health")                         // "http://127.0.0.1:<port>/health"
//   srv.set("health.mode", "hang");            // takes effect at the next request
//   srv.set_reply("system-info", "[1, 2]");    // body of /api/system-info from now on
//   srv.requests()                             // "GET /health accept=*/*", ...
//
// The server runs in a process group of its own; stop() and the destructor kill that whole
// group (its children included) and reap the server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"
#include "support/time_scale.hpp"

extern char** environ;

namespace kxtest {

namespace fs = std::filesystem;

// The stand-in server executable (named "Kestrix", as the real one).
inline fs::path test_server_exe() { return fs::path(KX_BINARY_DIR) / "fixtures" / "Kestrix"; }

// The folder of the command stand-ins ("systemctl", "launchctl", ...), for PATH.
inline fs::path fixture_bin_dir() { return fs::path(KX_FIXTURES_DIR) / "bin"; }

// A loopback TCP port that nothing listened on at the time of the call.
inline int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("could not find a free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback port whose connections the kernel completes but nobody ever accepts or answers:
// a server frozen solid.
class SilentListener {
 public:
  SilentListener() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_fd, 64) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (_fd >= 0) ::close(_fd);
      throw std::runtime_error("could not open a silent listener");
    }
    _port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(_fd); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the file whole, by rename, so a reader never sees half of it.
inline void write_text(const fs::path& p, std::string_view content) {
  const fs::path tmp = p.string() + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

struct TestServerOptions {
  std::vector<std::string> args;                         // more options for the server
  std::vector<std::pair<std::string, std::string>> env;  // set (or replace) in its environment
  std::map<std::string, std::string> settings;           // control-file keys from the start
  int port = 0;                                          // 0: a free one
};

class TestServer {
 public:
  TestServer() : TestServer(TestServerOptions{}) {}
  explicit TestServer(TestServerOptions opts) : _dir("kx-server"), _settings(std::move(opts.settings)) {
    fs::create_directories(replies_dir());
    fs::create_directories(logs_dir());
    write_control();

    std::vector<std::string> args{test_server_exe().string(), "--port",      std::to_string(opts.port), "--port-file",
                                  (dir() / "port").string(),  "--pid-file",  (dir() / "pids").string(), "--control",
                                  control_file().string(),    "--reply-dir", replies_dir().string(),    "--request-log",
                                  request_log().string()};
    for (auto& a : opts.args) args.push_back(std::move(a));

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["KESTRIX_LOG_DIR"] = logs_dir().string();
    env.erase("KX_TEST_SERVER_OPTS");
    for (auto& [k, v] : opts.env) env[k] = v;

    std::vector<std::string> env_lines;
    for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_lines) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const int rc = posix_spawn(&_pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));

    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
    while (!fs::exists(dir() / "port")) {
      int status = 0;
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _pid = -1;
        throw std::runtime_error("the test server ended before it listened");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("the test server did not start listening");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _port = std::stoi(read_text(dir() / "port"));
  }

  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return _port; }
  int pid() const { return _pid; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(_port) + std::string(path);
  }

  const fs::path& dir() const { return _dir.path(); }
  fs::path logs_dir() const { return dir() / "logs"; }  // the server's KESTRIX_LOG_DIR
  fs::path replies_dir() const { return dir() / "replies"; }
  fs::path control_file() const { return dir() / "control"; }
  fs::path request_log() const { return dir() / "requests.log"; }

  // A control-file key (see the server's own description); read again at every request.
  void set(const std::string& key, const std::string& value) {
    _settings[key] = value;
    write_control();
  }
  void clear(const std::string& key) {
    _settings.erase(key);
    write_control();
  }

  // The body that resource `key` ("health", "system-info", ...) serves from now on.
  void set_reply(const std::string& key, std::string_view body) { write_text(replies_dir() / (key + ".body"), body); }

  // One line per request received so far: "METHOD TARGET accept=VALUE".
  std::vector<std::string> requests() const { return record_lines(read_text(request_log())); }

  // The server's PID, then those of the children it spawned.
  std::vector<int> pids() const {
    std::vector<int> out;
    std::istringstream in(read_text(dir() / "pids"));
    int p;
    while (in >> p) out.push_back(p);
    return out;
  }

  // Kills the server's process group and reaps the server. Safe to call twice.
  void stop() {
    if (_pid <= 0) return;
    ::kill(-_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
  }

 private:
  void write_control() {
    std::string text;
    for (const auto& [k, v] : _settings) text += k + "=" + v + "\n";
    write_text(control_file(), text);
  }

  TempDir _dir;
  std::map<std::string, std::string> _settings;
  pid_t _pid = -1;
  int _port = 0;
};

}  // namespace kxtest

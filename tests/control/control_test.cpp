#include <fcntl.h>

#include <regex>

#include "platform/http_client.hpp"

#include "control_fixture.hpp"
#include "support/sc_stub.hpp"

using namespace server_backend;
using kxtest::NamedProcess;
namespace fs = std::filesystem;

namespace {

class DirectControl : public kxtest::ServerInstall {
 protected:
  // Takes the same mutex the backend holds while it changes the child handle; 0 stands for no held
  // child.
  int child_pid() const {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    return detail::PROCESS ? detail::PROCESS->pid() : 0;
  }
  // The environment the started server sees.
  std::string env_of(int pid, const std::string& name) const {
    // environ holds NUL-separated "NAME=value" entries; e.g. for "A=1\0KX_MARK=kept\0" and name
    // KX_MARK, "A=1" is skipped, at moves to 4, and the second entry yields "kept"; no match gives
    // "<unset>".
    const std::string env = kxtest::read_text("/proc/" + std::to_string(pid) + "/environ");
    const std::string key = name + "=";
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t end = env.find('\0', at);
      const std::string entry = env.substr(at, end - at);
      // A prefix test whose key includes "=", so KX_MARK never matches KX_MARKER.
      if (entry.rfind(key, 0) == 0) return entry.substr(key.size());
      at = end == std::string::npos ? env.size() : end + 1;
    }
    return "<unset>";
  }
};

TEST_F(DirectControl, StartStopAndAgain) {
  // Our own KESTRIX_DATA_DIR is set elsewhere, yet the child is expected to see cfg.data_root: the
  // start overrides these variables while passing unrelated ones like KX_MARK through.
  vars.set("KESTRIX_DATA_DIR", "/elsewhere");
  vars.set("KX_MARK", "kept");
  const ActionResult started = start_service(backend());
  ASSERT_TRUE(started.ok) << started.message;
  const int pid = child_pid();
  EXPECT_EQ(started.message, "Started Kestrix (PID " + std::to_string(pid) + ")");
  EXPECT_TRUE(fs::is_directory(cfg.logs_dir));
  ASSERT_TRUE(wait_healthy()) << "the server found its config through the environment";
  EXPECT_EQ(env_of(pid, "KESTRIX_DATA_DIR"), cfg.data_root.string());
  EXPECT_EQ(env_of(pid, "KESTRIX_LOG_DIR"), cfg.logs_dir.string());
  EXPECT_EQ(env_of(pid, "KESTRIX_CONFIG_FILE"), cfg.config_file.string());
  EXPECT_EQ(env_of(pid, "KX_MARK"), "kept");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), install_dir());

  EXPECT_EQ(start_service(backend()).message, "Already running");

  const ActionResult stopped = stop_service(backend());
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.message, "killed process tree PID " + std::to_string(pid));
  EXPECT_EQ(child_pid(), 0) << "the stop clears our handle";
  EXPECT_EQ(stop_service(backend()).message, "No direct process to stop");
  // The /proc entry vanishing means the ended child was waited for, not left a zombie.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the stopped child is reaped, not left a zombie";
}

// What the descriptors above the standard streams of a process point at ("socket:[123]", a
// path, ...).
std::set<std::string> fd_targets(const std::string& pid) {
  // With the error_code overloads, a process that is gone yields an empty set, and a descriptor
  // closed between listing and reading is skipped instead of throwing.
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    if (std::stoi(e.path().filename().string()) <= 2) continue;
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec) out.insert(target.string());
  }
  return out;
}

// The started server must inherit no descriptor that was open in the test process while the start
// ran.
TEST_F(DirectControl, StartedServerInheritsNoDescriptorOfOurs) {
  // A health request held open on another thread while the start runs, and a file we opened
  // without close-on-exec, as libraries do.
  kxtest::SilentListener frozen;
  // The silent listener never answers, so this request's socket stays open until its 4 s timeout,
  // across the start below.
  std::thread request([&] {
    platform::http_get(
        {.url = "http://127.0.0.1:" + std::to_string(frozen.port()) + "/health", .timeout = std::chrono::seconds(4)});
  });
  const fs::path marker = tmp.path() / "inheritable";
  kxtest::write_file(marker, "x");
  // Opened without O_CLOEXEC, so only the start itself can keep it out of the child.
  const int fd = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::set<std::string> ours;
  // Polls for up to 100 x 20 ms = 2 s; the snapshot taken here is what the child's sockets and
  // pipes are compared against.
  for (int i = 0; i < 100; ++i) {  // until the request's connection is open
    ours = fd_targets("self");
    if (std::any_of(ours.begin(), ours.end(), [](const std::string& t) { return t.rfind("socket:", 0) == 0; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const ActionResult started = start_service(backend());
  ::close(fd);
  ASSERT_TRUE(started.ok) << started.message;
  const std::string pid = std::to_string(child_pid());
  const auto theirs = fd_targets(pid);
  request.join();
  EXPECT_EQ(theirs.count(marker.string()), 0u);
  for (const auto& t : theirs) {
    // Socket and pipe targets name one kernel object each, so a match with our snapshot means that
    // very object was inherited.
    if (t.rfind("socket:", 0) == 0 || t.rfind("pipe:", 0) == 0) {
      EXPECT_EQ(ours.count(t), 0u) << t;
    }
  }
  // Descriptors 0 to 2 must still be open in the child.
  for (int n : {0, 1, 2}) EXPECT_TRUE(fs::exists("/proc/" + pid + "/fd/" + std::to_string(n))) << n;
}

TEST_F(DirectControl, ExternalServerIsAlreadyRunning) {
  NamedProcess high(tmp.path(), "Kestrix.exe");
  NamedProcess low(tmp.path(), "kestrix");
  // Both names count as a server, and the expected message names the lower of the two PIDs.
  const int first = std::min(high.pid(), low.pid());
  const ActionResult r = start_service(backend());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Already running (external PID " + std::to_string(first) + ")");
}

// This test program holds the health port, so the start is refused, naming the holder's program,
// and no child is kept.
TEST_F(DirectControl, ForeignListenerRefusesTheStart) {
  kxtest::SilentListener foreign;  // this test program holds the port
  cfg.health_url = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/health";
  const ActionResult r = start_service(backend());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Port :" + std::to_string(foreign.port()) +
                           " is used by control_tests \u2014 free it in the PORTS tab first");
  EXPECT_EQ(child_pid(), 0);
}

TEST_F(DirectControl, MissingExecutable) {
  fs::remove(install_dir() / "Kestrix");
  const ActionResult r = start_service(backend());
  EXPECT_FALSE(r.ok);
  // The logs folder is not created, so the executable check comes before it.
  EXPECT_EQ(r.message, "Kestrix server binary not found near " + install_dir().string());
  EXPECT_FALSE(fs::exists(cfg.logs_dir));
  EXPECT_THROW(_server_exe(cfg), ServerNotFound);
  // A directory under a server name is no executable, so the lookup still throws.
  fs::create_directories(install_dir() / "Kestrix.exe");  // a folder does not count
  EXPECT_THROW(_server_exe(cfg), ServerNotFound);
}

TEST_F(DirectControl, RestartAndStopOfAServerThatIgnoresSigterm) {
  // The test server ignores SIGTERM, so the restart's stop has to kill it after its grace before
  // starting a second one.
  vars.set("KX_TEST_SERVER_OPTS", ("--ignore-sigterm --control " + control_path().string()).c_str());
  ASSERT_TRUE(start_service(backend()).ok);
  const int first = child_pid();
  ASSERT_TRUE(wait_healthy());

  const ActionResult r = restart_service(backend());
  ASSERT_TRUE(r.ok) << r.message;
  const int second = child_pid();
  EXPECT_NE(second, first);
  EXPECT_EQ(r.message, "stop: killed process tree PID " + std::to_string(first) + " | start: Started Kestrix (PID " +
                           std::to_string(second) + ")");
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first) + "/exe")) << "killed after its grace";
  ASSERT_TRUE(wait_healthy());
}

TEST_F(DirectControl, RestartRefusedByForeignHolder) {
  kxtest::SilentListener foreign;
  cfg.health_url = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/health";
  // With no child held, the stop part reports nothing to stop and the refused start makes the
  // whole restart fail.
  const ActionResult r = restart_service(backend());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "stop: No direct process to stop | start: Port :" + std::to_string(foreign.port()) +
                           " is used by control_tests \u2014 free it in the PORTS tab first");
}

TEST_F(DirectControl, ForceStop) {
  // Nothing running: no kill, just the port wait.
  ActionResult r = force_stop_all(backend());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "ports free");

  // Our own server on the port, an external one by name, and a foreign listener on a
  // monitored port that is never touched.
  kxtest::SilentListener foreign;
  // The foreign port joins the monitored ones, yet its listener is expected to stay untouched and
  // the step still ends with "ports free".
  cfg.health_urls.push_back("http://127.0.0.1:" + std::to_string(foreign.port()) + "/health");
  ASSERT_TRUE(start_service(backend()).ok);
  const int child = child_pid();
  ASSERT_TRUE(wait_healthy());
  NamedProcess external(tmp.path(), "kestrix.exe");
  r = force_stop_all(backend());
  EXPECT_TRUE(r.ok) << r.message;
  // Our child is killed too, as the checks below show, but only the external process appears in
  // the message.
  EXPECT_EQ(r.message, "killed process tree PID " + std::to_string(external.pid()) + "; ports free")
      << "our child's kill is not reported";
  EXPECT_EQ(child_pid(), 0);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child) + "/exe"));
}

TEST(ManagerCommands, SystemdAndLaunchdStartStop) {
  kxtest::TempDir state;
  kxtest::ScopedEnv vars;
  vars.use_stand_in_commands();
  vars.set("KX_FAKE_SERVICE_DIR", state.path().c_str());
  for (const char* name : {"quiet", "failing"}) fs::create_directories(state / name);
  for (const char* verb : {"start", "stop"}) {
    kxtest::write_file(state / "quiet" / (std::string(verb) + ".code"), "0");
    kxtest::write_file(state / "failing" / (std::string(verb) + ".code"), "5");
  }
  struct Case {
    BackendKind kind;
    const char* name;
    bool start;
    ActionResult want;
  };
  const std::vector<Case> cases = {
      {BackendKind::SYSTEMD, "quiet", true, {true, "Started"}},
      {BackendKind::SYSTEMD, "quiet", false, {true, "Stopped"}},
      {BackendKind::SYSTEMD, "failing", true, {false, "Failed"}},
      {BackendKind::LAUNCHD, "failing", false, {false, "Failed"}},
      {BackendKind::LAUNCHD, "quiet", true, {true, "Started"}},
  };
  for (const auto& c : cases) {
    // A default configuration: these backends act through the service commands alone.
    const ServerBackend b{c.kind, c.name, {}};
    const ActionResult r = c.start ? start_service(b) : stop_service(b);
    // Exit code 0 maps to "Started" or "Stopped", any failure (here 5) to "Failed".
    EXPECT_EQ(r.ok, c.want.ok) << c.name;
    EXPECT_EQ(r.message, c.want.message) << c.name;
  }
  const std::string calls = kxtest::read_text(state / "calls.log");
  EXPECT_NE(calls.find("systemctl start quiet"), std::string::npos) << calls;
  EXPECT_NE(calls.find("launchctl stop failing"), std::string::npos) << calls;
}

class ServiceControl : public kxtest::ServerInstall {
 protected:
  void install(kxtest::ServiceSpec spec) {
    // The stubbed service runs the fixture's server executable on the fixture's port.
    spec.command = {(install_dir() / "Kestrix").string(), "--port", std::to_string(port)};
    sc.install("Kestrix", spec);
  }
  ServerBackend service() const { return backend(BackendKind::WINDOWS_SERVICE); }
  kxtest::ScStub sc;
};

TEST_F(ServiceControl, StartRunningServiceDoesNothing) {
  sc.install("Kestrix", {.state = "RUNNING"});
  EXPECT_EQ(start_service(service()).message, "Service already running");
  sc.install("Kestrix", {.state = "START_PENDING"});
  EXPECT_EQ(start_service(service()).message, "Service already starting");
  // In RUNNING or START_PENDING the start answers from the state alone; no "start" call may appear
  // in the stub's record.
  for (const auto& call : sc.calls()) EXPECT_NE(call.front(), "start");
}

TEST_F(ServiceControl, StartClearsOwnStaleHolderThenStops) {
  install({});
  // A server started by hand holds the port.
  kxtest::TestServerOptions opts;
  opts.port = port;
  kxtest::TestServer by_hand(opts);
  const ActionResult r = start_service(service());
  ASSERT_TRUE(r.ok) << r.message;
  // A server holding the port outside the service is killed first; the sc output follows the kill
  // report after "; ".
  EXPECT_TRUE(std::regex_search(
      r.message, std::regex("^killed process tree PID " + std::to_string(by_hand.pid()) + "; SERVICE_NAME: Kestrix")))
      << r.message;
  ASSERT_TRUE(wait_healthy());
  EXPECT_EQ(sc.state_of("Kestrix").first, "RUNNING");

  const ActionResult stopped = stop_service(service());
  EXPECT_TRUE(stopped.ok) << stopped.message;
  EXPECT_NE(stopped.message.find("STOP_PENDING"), std::string::npos);
  EXPECT_EQ(stopped.message.find("forced"), std::string::npos);
}

TEST_F(ServiceControl, StartCommandFailsWithoutWaiting) {
  sc.install("Kestrix", {.reply = {{"start", {1053, "[SC] StartService FAILED 1053:"}}}});
  const auto t0 = std::chrono::steady_clock::now();
  const ActionResult r = start_service(service());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "[SC] StartService FAILED 1053:");
  // A failing start command returns sc's own text, well within 10 s, without waiting for the
  // service to start.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(ServiceControl, StopOfStoppedServiceSucceedsAtOnce) {
  sc.install("Kestrix", {.state = "STOPPED"});
  const ActionResult r = stop_service(service());
  EXPECT_TRUE(r.ok);
  // A stop of a stopped service counts as success, keeping sc's 1062 reply as the message.
  EXPECT_EQ(r.message, "[SC] ControlService FAILED 1062:\n\nThe service has not been started.");
}

TEST_F(ServiceControl, ServiceThatWillNotStopIsKilled) {
  install({.ignore_stop = true});
  ASSERT_TRUE(start_service(service()).ok);
  const int pid = sc.state_of("Kestrix").second;
  ASSERT_GT(pid, 0);
  const ActionResult r = stop_service(service());
  // When the service ignores stop, the process sc reports is killed and "; forced: ..." ends the
  // message.
  EXPECT_TRUE(
      std::regex_search(r.message, std::regex("; forced: killed process tree PID " + std::to_string(pid) + "$")))
      << r.message;
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/exe"));
}

}  // namespace

namespace {

TEST_F(DirectControl, StopEndsOurChildFirstThenExternalServers) {
  ASSERT_TRUE(start_service(backend()).ok);
  const int child = child_pid();
  NamedProcess external(tmp.path(), "Kestrix.exe");
  const ActionResult r = stop_service(backend());
  EXPECT_TRUE(r.ok);
  // Our held child is killed first, then each external server, each with its own report.
  EXPECT_EQ(r.message, "killed process tree PID " + std::to_string(child) + "; killed process tree PID " +
                           std::to_string(external.pid()));
}

TEST_F(DirectControl, AChildThatEndedByItselfCountsAsNone) {
  ASSERT_TRUE(start_service(backend()).ok);
  const int first = child_pid();
  ::kill(first, SIGKILL);
  // Waits up to 200 x 10 ms = 2 s for the backend's handle to see the child end.
  for (int i = 0; i < 200 && detail::PROCESS && !detail::PROCESS->has_ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A held child that has already ended is treated as no child at all.
  EXPECT_EQ(stop_service(backend()).message, "No direct process to stop");
  const ActionResult again = start_service(backend());
  ASSERT_TRUE(again.ok) << again.message;
  EXPECT_NE(child_pid(), first) << "a new child replaces the ended one";
}

TEST_F(ServiceControl, StopFailureStillRestarts) {
  install({.reply = {{"stop", {1051, "[SC] ControlService FAILED 1051:"}}}});
  const ActionResult r = restart_service(service());
  EXPECT_TRUE(r.ok) << r.message;
  // A failed stop is reported but does not stop the restart from starting the service.
  EXPECT_EQ(r.message.rfind("stop: [SC] ControlService FAILED 1051: | start: ", 0), 0u) << r.message;
}

TEST_F(ServiceControl, StoppingServiceKeepsItsProcess) {
  // A service still stopping owns the process that holds the server port: the start spares it.
  kxtest::TestServerOptions opts;
  opts.port = port;
  kxtest::TestServer service_process(opts);
  // queryex reports the service's own process on the port while STOP_PENDING, so the start must
  // not kill it as a stale holder.
  sc.install("Kestrix",
             {.state = "STOP_PENDING",
              .reply = {{"start", {0, ""}},
                        {"queryex", {0, "STATE : 3 STOP_PENDING\n PID : " + std::to_string(service_process.pid())}}}});
  const ActionResult r = start_service(service());
  EXPECT_TRUE(r.ok) << r.message;
  // The start answers "start issued" after sc accepts the start command.
  EXPECT_EQ(r.message, "start issued");
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(service_process.pid()) + "/exe"))
      << "the service's own process lives";
}

TEST_F(ServiceControl, StuckServiceWithoutProcessKeepsTheCommandsAnswer) {
  // Accepted, never stops, and reports no process: after the wait nothing is killed.
  sc.install("Kestrix", {.state = "RUNNING", .ignore_stop = true});
  // The stop is accepted but the service never stops and reports no process, so nothing is forced.
  const ActionResult r = stop_service(service());
  EXPECT_TRUE(r.ok) << "the stop command was accepted";
  EXPECT_EQ(r.message.find("forced"), std::string::npos) << r.message;
}

TEST_F(ServiceControl, StartThatNeverReachesRunningStillSucceeds) {
  // The stub keeps the service in START_PENDING; the start still reports success once the command
  // was accepted.
  sc.install("Kestrix", {.stick = true});
  const ActionResult r = start_service(service());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(sc.state_of("Kestrix").first, "START_PENDING");
}

}  // namespace

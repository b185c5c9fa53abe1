/*
 * Tests how the server backend chooses between an OS service and a plain process, and how it
 * drives a service through an "sc" command, including the retry through an elevation program when
 * sc answers that access is denied. ScStub installs named services whose replies, refusals and
 * hangs are set per command, and it records each call made. ScopedEnv sets variables such as PATH
 * and KX_PKEXEC_LOG. The elevation tests run _sc_control as an unprivileged user through
 * run_unprivileged, then read back what the elevation program logged.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/text.hpp"
#include "server_backend/server_backend.hpp"
#include "server_backend/state.hpp"
#include "support/sc_stub.hpp"
#include "support/scoped_env.hpp"
#include "support/unprivileged.hpp"

using namespace server_backend;
using kxtest::ScStub;
using kxtest::ServiceSpec;

namespace {

// Names the service and points both the primary URL and the only health URL at port 8080.
MonitorConfig config_named(const std::string& name) {
  MonitorConfig cfg;
  cfg.service_name = name;
  cfg.health_url = "http://127.0.0.1:8080/health";
  cfg.health_urls = {cfg.health_url};
  return cfg;
}

TEST(BackendKind, ValuesAndServiceFlag) {
  const std::vector<std::pair<BackendKind, std::pair<const char*, bool>>> cases = {
      {BackendKind::WINDOWS_SERVICE, {"windows_service", true}},
      {BackendKind::SYSTEMD, {"systemd", true}},
      {BackendKind::LAUNCHD, {"launchd", true}},
      {BackendKind::PROCESS, {"process", false}},
  };
  for (const auto& [kind, want] : cases) {
    EXPECT_EQ(value(kind), want.first);
    // Only PROCESS reports no OS service.
    EXPECT_EQ((ServerBackend{kind, "svc", {}}.uses_os_service()), want.second);
  }
  // Each known process name is already lowercase and there are exactly five; the last auto-restart
  // time must read 0.0 at this point.
  for (const auto& n : KESTRIX_PROCESS_NAMES) EXPECT_EQ(n, text::ascii_lower(n));
  EXPECT_EQ(KESTRIX_PROCESS_NAMES.size(), 5u);
  EXPECT_EQ(detail::_last_auto_restart_mono, 0.0);
}

TEST(DetectBackend, ServiceOrProcess) {
  ScStub sc;
  // Kestrix answers queries, Slow hangs on query and Denied refuses it; Missing is never
  // installed.
  sc.install("Kestrix", {});
  sc.install("Slow", {.hang = {"query"}});
  sc.install("Denied", {.deny = {"query"}});

  EXPECT_EQ(detect_backend(config_named("Kestrix")).kind, BackendKind::WINDOWS_SERVICE);
  // A missing service and a refused query both fall back to PROCESS and keep the configured
  // service name.
  for (const char* name : {"Missing", "Denied"}) {
    const ServerBackend b = detect_backend(config_named(name));
    EXPECT_EQ(b.kind, BackendKind::PROCESS) << name;
    EXPECT_EQ(b.service_name, name);
  }
  // A hanging query must not stall detection: it still gives PROCESS, in under eight seconds.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_backend(config_named("Slow")).kind, BackendKind::PROCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // Detection's first sc call is a query of the service by its name.
  EXPECT_EQ(sc.calls().front(), (std::vector<std::string>{"query", "Kestrix"}));
}

TEST(DetectBackend, NoServiceCommandAtAll) {
  kxtest::ScopedEnv env;
  // With no sc anywhere on PATH, detection gives PROCESS instead of failing.
  env.set("PATH", "/nonexistent");
  const ServerBackend b = detect_backend(config_named("Kestrix"));
  EXPECT_EQ(b.kind, BackendKind::PROCESS);
  EXPECT_EQ(b.service_name, "Kestrix");
}

TEST(AccessDenied, Markers) {
  struct Case {
    int code;
    const char* out;
    bool want;
  };
  // Exit code 0 never counts as denied, even with the text. Otherwise matching ignores case, and
  // error 5 from OpenService or StartService counts while 1056 does not.
  const std::vector<Case> cases = {
      {0, "Access is denied.", false},
      {5, "ACCESS IS DENIED.", true},
      {1, "[SC] OpenService FAILED 5:", true},
      {1, "openservice failed 5", true},
      {1, "StartService FAILED 5:", true},
      {1, "FAILED 1056:", false},
      {1, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_looks_like_access_denied(c.code, c.out), c.want) << c.out;
}

TEST(ScControl, Answers) {
  ScStub sc;
  sc.install("Stopped", {});
  sc.install("Quiet", {.reply = {{"start", {0, "  \n"}}, {"stop", {2, ""}}}});
  sc.install("OkDenied", {.reply = {{"start", {0, "Access is denied"}}}});

  // A successful start reports START_PENDING with carriage returns removed. The service's state
  // persists between calls, so the second start fails with sc's 1056 text as the message.
  const ActionResult start = _sc_control("start", "Stopped");
  EXPECT_TRUE(start.ok);
  EXPECT_NE(start.message.find("START_PENDING"), std::string::npos) << start.message;
  EXPECT_EQ(start.message.find('\r'), std::string::npos);

  const ActionResult again = _sc_control("start", "Stopped");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.message, "[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.");

  // Whitespace-only output on exit 0 becomes "start issued", and empty output on a failing exit
  // becomes "sc stop failed". Exit 0 is success even when the output says access is denied.
  EXPECT_EQ(_sc_control("start", "Quiet").message, "start issued");
  EXPECT_TRUE(_sc_control("start", "Quiet").ok);
  const ActionResult quiet_stop = _sc_control("stop", "Quiet");
  EXPECT_FALSE(quiet_stop.ok);
  EXPECT_EQ(quiet_stop.message, "sc stop failed");
  EXPECT_TRUE(_sc_control("start", "OkDenied").ok);
}

TEST(ScControl, AccessDeniedWhileElevatedRaisesNoPrompt) {
  ScStub sc;
  kxtest::TempDir t;
  kxtest::ScopedEnv env;
  env.set("KX_PKEXEC_LOG", (t / "pkexec.log").c_str());
  sc.install("Svc", {.deny = {"stop"}});
  if (!is_admin()) GTEST_SKIP() << "needs to run elevated";
  // Run as admin, a denial is returned as sc printed it, and no elevation log file appears.
  const ActionResult r = _sc_control("stop", "Svc");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "[SC] OpenService FAILED 5:\n\nAccess is denied.");
  EXPECT_FALSE(std::filesystem::exists(t / "pkexec.log"));
}

// A service whose "sc" refuses an unprivileged caller, with the service manager's state and the
// elevation stand-in's record where that caller may write.
struct DeniedToUnprivileged {
  ScStub sc;
  kxtest::TempDir t;
  // Declared after t, so that t already exists when this path is built from it.
  std::filesystem::path log = t / "pkexec.log";
  kxtest::ScopedEnv env;
  // The temporary and ScStub directories and calls.log are opened to every user, so that sc and
  // the elevation program, running unprivileged, can write there.
  DeniedToUnprivileged(const std::string& name, const ServiceSpec& spec) {
    ::chmod(t.path().c_str(), 0777);
    ::chmod(sc.dir().c_str(), 0777);
    env.set("KX_PKEXEC_LOG", log.c_str());
    sc.install(name, spec);
    ::chmod((sc.dir() / "calls.log").c_str(), 0666);
  }
};

TEST(ScControl, AccessDeniedRetriesThroughElevation) {
  // Quotes, a command substitution and a semicolon in the name show whether it passes through a
  // shell.
  const std::string name = "Kestrix \"Svc\" $(x);";
  DeniedToUnprivileged denied(name, {.deny = {"start"}});

  const std::string got = kxtest::run_unprivileged([&] {
    const ActionResult r = _sc_control("start", name);
    return std::string(r.ok ? "ok:" : "fail:") + r.message;
  });
  EXPECT_EQ(got, "ok:sc start issued with elevation (UAC)");
  // The elevation log holds one argument per line: sc, then the command, then the whole name.
  EXPECT_EQ(kxtest::read_file(denied.log), "sc\nstart\n" + name + "\n") << "the name reaches sc as one argument";

  // The operator dismisses the prompt, or may not elevate.
  for (const char* code : {"126", "127"}) {
    // Elevation exit codes 126 and 127 both end in failure, with ShellExecute code 5 appended to
    // sc's denial text.
    denied.env.set("KX_PKEXEC_CODE", code);
    const std::string refused = kxtest::run_unprivileged([&] { return _sc_control("start", name).message; });
    EXPECT_EQ(refused, "[SC] OpenService FAILED 5:\n\nAccess is denied.; elevation refused (ShellExecute code 5)")
        << code;
  }
}

TEST(ScControl, AcceptedPromptIsNotWaitedFor) {
  // The operator accepts, and the elevated "sc" then hangs: the answer comes once the prompt
  // is answered, not when (if ever) "sc" ends.
  DeniedToUnprivileged denied("Svc", {.deny = {"start"}, .hang = {"start"}});

  const auto start = std::chrono::steady_clock::now();
  const std::string got = kxtest::run_unprivileged([] {
    const ActionResult r = _sc_control("start", "Svc");
    return std::string(r.ok ? "ok:" : "fail:") + r.message;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  // The elevated sc's pid is read from the file beside the elevation log; it is checked for being
  // alive, then killed so it does not outlive the test.
  const int elevated = std::stoi(kxtest::read_file(denied.t / "pkexec.log.pid"));
  const bool still_hanging = ::kill(elevated, 0) == 0;
  ::kill(elevated, SIGKILL);
  EXPECT_EQ(got, "ok:sc start issued with elevation (UAC)");
  EXPECT_TRUE(still_hanging) << "the elevated sc was still running when the answer came";
  EXPECT_LT(took, std::chrono::seconds(10));
  // The last recorded call shows that the elevated start did reach sc.
  EXPECT_EQ(denied.sc.calls().back(), (std::vector<std::string>{"start", "Svc"})) << "the elevated sc did run";
}

TEST(ScControl, ElevationUnavailable) {
  ScStub sc;
  // Stop is refused, and sc's directory is made writable so the unprivileged sc can keep its state
  // there.
  sc.install("Svc", {.deny = {"stop"}});
  ::chmod(sc.dir().c_str(), 0777);
  // No elevation program on PATH: the prompt cannot be shown.
  const std::string sc_dir = std::string(KX_FIXTURES_DIR) + "/bin";
  // Only the fixture's sc is linked into a new directory, which is made traversable for the
  // unprivileged run and placed on PATH ahead of the system directories.
  kxtest::TempDir bin;
  std::filesystem::create_symlink(sc_dir + "/sc", bin / "sc");
  ::chmod(bin.path().c_str(), 0755);
  kxtest::ScopedEnv env;
  env.set("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  const std::string got = kxtest::run_unprivileged([] {
    const ActionResult r = _sc_control("stop", "Svc");
    return std::string(r.ok ? "ok:" : "fail:") + r.message;
  });
  // With no elevation program found, the result fails with ShellExecute code 2 appended to sc's
  // denial.
  EXPECT_EQ(got, "fail:[SC] OpenService FAILED 5:\n\nAccess is denied.; elevation refused (ShellExecute code 2)");
}

}  // namespace

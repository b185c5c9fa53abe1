#include "control_fixture.hpp"
#include "support/sc_stub.hpp"

using namespace server_backend;
using namespace std::chrono_literals;
using kxtest::NamedProcess;
namespace fs = std::filesystem;

namespace {

class StatusTest : public kxtest::ServerInstall {};

TEST_F(StatusTest, ServerProcessesByName) {
  // Matching ignores case and accepts the name with or without ".exe"; "kestrix-helper" and the
  // unrelated name must not match.
  NamedProcess a(tmp.path(), "KeStRiX.ExE");
  NamedProcess b(tmp.path(), "kestrix");
  NamedProcess manager(tmp.path(), "zozuvivuzazaruvidizo.exe");
  NamedProcess lookalike(tmp.path(), "kestrix-helper");
  NamedProcess kelvin(tmp.path(), "\u212Aestrix");  // the Kelvin sign lower-cases to "k"
  // Sorted because find_server_pids is compared against ascending order, and find_server_pid is
  // expected to pick the lowest pid.
  std::vector<int> want{a.pid(), b.pid(), kelvin.pid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(find_server_pids(), want);
  EXPECT_EQ(find_server_pid(cfg), want.front());
}

TEST_F(StatusTest, OwnChildListedOnceAndOnlyWhileRunning) {
  const ActionResult started = start_service(backend());
  ASSERT_TRUE(started.ok) << started.message;
  std::shared_ptr<platform::ChildProcess> child = detail::PROCESS;
  ASSERT_TRUE(child);
  // The child is found both by name and as the backend's own child, yet it is listed only once.
  EXPECT_EQ(find_server_pids(), std::vector<int>{child->pid()}) << "found by name and as our child: once";
  EXPECT_EQ(service_status(backend()), "Running (direct)");

  // Frozen: still "Running (direct)", health does not matter.
  control("hang=1\n");
  // The status follows the process alone, so a frozen server still reads as running.
  EXPECT_EQ(service_status(backend()), "Running (direct)");

  ::kill(child->pid(), SIGKILL);
  kxtest::wait_until([&] { return child->has_ended(); }, 2s);
  EXPECT_TRUE(find_server_pids().empty());
  // After SIGKILL the handle stays in place; "Stopped" comes from has_ended, not from a cleared
  // pointer.
  EXPECT_EQ(detail::PROCESS, child) << "an ended child keeps its handle";
  EXPECT_EQ(service_status(backend()), "Stopped (direct)");
}

TEST_F(StatusTest, DirectStatusFromNamesAndHealth) {
  EXPECT_EQ(service_status(backend()), "Stopped (direct)");
  {
    NamedProcess external(tmp.path(), "Kestrix.exe");
    // A process with a matching name alone is enough for "Running (external)".
    EXPECT_EQ(service_status(backend()), "Running (external)");
  }
  // A server under another name that answers its health URL.
  const fs::path other = tmp.path() / "other-name";
  // A symlink under another name runs the same server, so the search by name finds nothing (as
  // checked below) and only the health answer can show it running.
  fs::create_symlink(kxtest::test_server_exe(), other);
  auto spawned = platform::spawn_in_own_session({other.string(), "--port", std::to_string(port)}, tmp.path(), {});
  ASSERT_TRUE(spawned.child);
  ASSERT_TRUE(wait_healthy());
  EXPECT_TRUE(find_server_pids().empty());
  EXPECT_EQ(service_status(backend()), "Running (external)");

  // The primary URL alone is probed when the list is empty.
  ServerBackend b = backend();
  // With health_urls empty, health_url is still probed; pointing it at an unused port gives
  // "Stopped (direct)".
  b.cfg.health_urls.clear();
  EXPECT_EQ(service_status(b), "Running (external)");
  b.cfg.health_url = "http://127.0.0.1:" + std::to_string(kxtest::unused_port()) + "/health";
  EXPECT_EQ(service_status(b), "Stopped (direct)");
  ::kill(spawned.child->pid(), SIGKILL);
}

TEST(ServiceStatus, WindowsServiceWords) {
  kxtest::ScStub sc;
  // name is both the installed service and the label in failure messages; want is the expected
  // status word.
  struct Case {
    const char* name;
    kxtest::ServiceSpec spec;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"Run", {.state = "RUNNING"}, "Running"},
      {"Stop", {.state = "STOPPED"}, "Stopped"},
      {"Up", {.state = "START_PENDING"}, "Starting"},
      {"Down", {.state = "STOP_PENDING"}, "Stopping"},
      {"Odd", {.reply = {{"query", {0, "STATE : 7 PAUSED"}}}}, "Unknown"},
      {"Both", {.reply = {{"query", {0, "was stopped, now running"}}}}, "Running"},
      {"Denied", {.deny = {"query"}}, "Not installed"},
      {"Broken", {.reply = {{"query", {2, "RUNNING"}}}}, "Not installed"},
      // The long s upper-cases to "S": the one full mapping, not an ASCII-only one.
      {"LongS", {.reply = {{"query", {0, "STATE : 1 \u017FTOPPED"}}}}, "Stopped"},
  };
  // Every service is installed before any is queried.
  for (const auto& c : cases) sc.install(c.name, c.spec);
  for (const auto& c : cases) {
    EXPECT_EQ(service_status({BackendKind::WINDOWS_SERVICE, c.name, {}}), c.want) << c.name;
  }
  EXPECT_EQ(service_status({BackendKind::WINDOWS_SERVICE, "Missing", {}}), "Not installed");
}

TEST(ServiceStatus, SystemdAndLaunchd) {
  kxtest::TempDir state;
  kxtest::ScopedEnv vars;
  vars.use_stand_in_commands();
  vars.set("KX_FAKE_SERVICE_DIR", state.path().c_str());
  auto unit = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(state / name);
    for (const auto& [f, content] : files) kxtest::write_file(state / name / f, content);
  };
  unit("active", {{"active", "active"}});
  unit("inactive", {{"active", "inactive"}});
  unit("empty", {{"is-active.code", "3"}, {"is-active.out", ""}});
  unit("odd", {{"is-active.code", "0"}, {"is-active.out", "reloading"}});
  unit("disabled", {{"active", "inactive"}, {"enabled", "masked"}});
  unit("pidkey", {{"list.code", "0"}, {"list.out", "{\n\t\"PID\" = 412;\n\t\"Label\" = \"pidkey\";\n};"}});
  unit("tabbed", {{"list.code", "0"}, {"list.out", "812\t0\ttabbed"}});
  unit("dash", {{"list.code", "0"}, {"list.out", "-\t0\tdash"}});
  unit("plain", {{"list.code", "0"}, {"list.out", "nothing here"}});
  unit("gone", {{"list.code", "113"}, {"list.out", ""}});

  // "inactive" keeps its own word, while exit code 3 with no output reads as Stopped. An unknown
  // word such as "reloading" is capitalised as it stands, and a masked or missing unit is not
  // installed.
  const std::vector<std::pair<std::string, std::string>> systemd = {
      {"active", "Running"}, {"inactive", "Inactive"},      {"empty", "Stopped"},
      {"odd", "Reloading"},  {"disabled", "Not installed"}, {"absent", "Not installed"}};
  for (const auto& [name, want] : systemd) EXPECT_EQ(service_status({BackendKind::SYSTEMD, name, {}}), want) << name;
  // launchd runs when a "PID" key or a numeric first field appears. A "-" pid or unmatched text
  // reads as stopped, and exit code 113 means not installed.
  const std::vector<std::pair<std::string, std::string>> launchd = {{"pidkey", "Running"},
                                                                    {"tabbed", "Running"},
                                                                    {"dash", "Stopped"},
                                                                    {"plain", "Stopped"},
                                                                    {"gone", "Not installed"}};
  for (const auto& [name, want] : launchd) EXPECT_EQ(service_status({BackendKind::LAUNCHD, name, {}}), want) << name;
}

// The capital letters PID, optional white space, a colon, optional white space and decimal
// digits, found anywhere; only the first such line counts, even when its number is unusable.
TEST(ServicePid, FromQueryex) {
  kxtest::ScStub sc;
  // One-MiB runs of spaces or digits.
  const std::string mib_of_spaces(1 << 20, ' ');
  const std::string mib_of_digits(1 << 20, '7');
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"        PID                : 4321\n", 4321},
      {"PID:7 and PID : 9", 7},
      {"PID : 0", std::nullopt},
      {"pid : 12", std::nullopt},
      {"no id here", std::nullopt},
      // White space is the ASCII kind, line ends included; a no-break space is not.
      {"PID\t:\t12", 12},
      {"PID\n:\n13", 13},
      {"PID \v\f: \v\f14", 14},
      {"PID :\u00a015", std::nullopt},
      // The label may stand inside a word, and the digits end at the first other character.
      {"XPID : 16", 16},
      {"PID : 0017abc", 17},
      {"PID : 18.5", 18},
      // A place where the pattern fails does not end the search.
      {"PIDPID : 19", 19},
      {"PIDS : 3 PID : 20", 20},
      {"PID : x PID : 21", 21},
      {"PID :: 22", std::nullopt},
      {"PID : -23", std::nullopt},
      {"Pid : 24 PID", std::nullopt},
      {"PID : \u0663", std::nullopt},  // an Arabic-Indic digit is no decimal digit here
      // The first match decides, even when its number is no process id.
      {"PID : 0 PID : 25", std::nullopt},
      {"PID : 2147483647", 2147483647},
      {"PID : 2147483648", std::nullopt},
      {"PID : 99999999999999999999 PID : 26", std::nullopt},
      // Long runs of white space or digits: the search must neither crash nor give up.
      {"PID :" + mib_of_spaces + "27", 27},
      {"PID :" + mib_of_spaces + "x", std::nullopt},
      {"PID : " + mib_of_digits, std::nullopt},
      {"PID : " + std::string(10'000'000, '1'), std::nullopt},
      {"x" + mib_of_spaces + "PID : 28", 28},
  };
  // Each case gets its own service name, S0, S1 and so on. The message is cut to 60 characters
  // because some inputs run to megabytes.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    sc.install("S" + std::to_string(i), {.reply = {{"queryex", {0, cases[i].first}}}});
    EXPECT_EQ(_service_pid("S" + std::to_string(i)), cases[i].second) << cases[i].first.substr(0, 60);
  }
  // A non-zero exit code gives no pid even though the text holds a valid one.
  sc.install("Failing", {.reply = {{"queryex", {1060, "PID : 5"}}}});
  EXPECT_EQ(_service_pid("Failing"), std::nullopt);
  sc.install("Running", {.state = "RUNNING", .pid = 77});
  EXPECT_EQ(_service_pid("Running"), 77);
}

TEST(WaitServiceState, Answers) {
  kxtest::ScStub sc;
  sc.install("Svc", {.state = "RUNNING"});
  sc.install("Hung", {.hang = {"query"}});
  // A time-out of 0 returns false without a single query, as the empty call list shows.
  EXPECT_FALSE(_wait_service_state("Svc", "RUNNING", 0s));
  EXPECT_TRUE(sc.calls().empty()) << "no query for a time-out of 0";
  EXPECT_TRUE(_wait_service_state("Svc", "RUNNING", 5s));
  // The state never changes, so the wait ends false at its 1.2 s limit.
  EXPECT_FALSE(_wait_service_state("Svc", "STOPPED", 1200ms));
  // A missing service counts as stopped, so only a wait for STOPPED succeeds.
  EXPECT_FALSE(_wait_service_state("Missing", "RUNNING", 5s));
  EXPECT_TRUE(_wait_service_state("Missing", "STOPPED", 5s));
  EXPECT_TRUE(_wait_service_state("Hung", "STOPPED", 1s)) << "a query that times out counts as stopped";
  sc.install("LongS", {.reply = {{"query", {0, "STATE : 1 \u017Ftopped"}}}});
  // The lower-case long s upper-cases to "S", so "ſtopped" matches STOPPED.
  EXPECT_TRUE(_wait_service_state("LongS", "STOPPED", 2s));
}

}  // namespace

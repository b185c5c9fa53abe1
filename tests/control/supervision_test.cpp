#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <regex>

#include "common/logging.hpp"
#include "control_fixture.hpp"
#include "support/in_child.hpp"
#include "support/small_volume.hpp"
#include "support/unprivileged.hpp"

using namespace server_backend;
namespace fs = std::filesystem;

namespace {

// Supervision of a server the manager started itself, with the start-up grace switched off
// unless a test wants it.
class Supervision : public kxtest::ServerInstall {
 protected:
  void SetUp() override {
    ServerInstall::SetUp();
    for (const char* v : {"KESTRIX_MGR_AUTO_RESTART", "KESTRIX_MGR_FREEZE_FAILS", "KESTRIX_MGR_RESTART_COOLDOWN_S",
                          "KESTRIX_MGR_MAX_AUTO_RESTARTS_PER_HOUR"})
      vars.set(v, nullptr);
    vars.set("KESTRIX_MGR_STARTUP_GRACE_S", "0");
    logging::set_sink([this](const std::string& l) {
      std::lock_guard<std::mutex> g(log_mutex);
      logged.push_back(l);
    });
  }
  void TearDown() override {
    logging::set_sink({});
    ServerInstall::TearDown();
  }
  void start_server() {
    ASSERT_TRUE(start_service(backend()).ok);
    ASSERT_TRUE(wait_healthy());
  }
  ActionResult step(bool health_ok) { return maybe_auto_restart_on_freeze(backend(), health_ok); }
  int fail_count() const {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    return detail::_freeze_fail_count;
  }
  fs::path watchdog_log() const { return cfg.logs_dir / "server-manager-watchdog.log"; }
  // The messages of the watchdog log, time stamps checked and removed.
  std::vector<std::string> watchdog_messages() const {
    const std::string text = kxtest::read_file(watchdog_log());
    std::vector<std::string> out;
    static const std::regex entry(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  )");
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find("\r\n", at);
      const std::string line = text.substr(at, end - at);
      std::smatch m;
      if (std::regex_search(line, m, entry)) out.push_back(line.substr(m.length()));
      else if (!out.empty()) out.back() += "\n" + line;  // a message of several lines
      at = end == std::string::npos ? text.size() : end + 2;
    }
    return out;
  }
  void request_restart(const std::string& content) { kxtest::write_file(restart_request_file(cfg), content); }

  std::mutex log_mutex;
  std::vector<std::string> logged;
};

TEST_F(Supervision, SwitchedOff) {
  request_restart("hang");
  for (const char* v : {" OFF ", "0", "false", "No"}) {
    vars.set("KESTRIX_MGR_AUTO_RESTART", v);
    EXPECT_EQ(step(false).message, "auto-restart disabled") << v;
  }
  EXPECT_TRUE(fs::exists(restart_request_file(cfg)));
  vars.set("KESTRIX_MGR_AUTO_RESTART", "");
  EXPECT_NE(step(false).message, "auto-restart disabled") << "an empty value leaves it on";
}

TEST_F(Supervision, FailedChecksOfARunningServer) {
  start_server();
  const int first = detail::PROCESS->pid();
  kxtest::write_file(hang_dumps_dir(cfg) / "hang-1.txt", "old");
  kxtest::write_file(hang_dumps_dir(cfg) / "HANG-2.TXT", "new");
  fs::last_write_time(hang_dumps_dir(cfg) / "hang-1.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));

  EXPECT_EQ(step(false).message, "ok");
  EXPECT_EQ(step(false).message, "ok");
  EXPECT_EQ(step(true).message, "ok");
  EXPECT_EQ(fail_count(), 0) << "a good check clears the count";
  EXPECT_EQ(step(false).message, "ok");
  EXPECT_EQ(step(false).message, "ok");
  EXPECT_EQ(fail_count(), 2);

  const ActionResult r = step(false);
  ASSERT_TRUE(r.ok) << r.message;
  const int second = detail::PROCESS->pid();
  EXPECT_EQ(r.message, "health_failed_3x_while_process_alive \u2192 stop: killed process tree PID " +
                           std::to_string(first) + " | start: Started Kestrix (PID " + std::to_string(second) + ")");
  EXPECT_EQ(fail_count(), 0);
  const std::vector<std::string> want = {
      "AUTO-RESTART: freeze detected (health_failed_3x_while_process_alive)",
      "Latest hang dump: HANG-2.TXT",
      "AUTO-RESTART result ok=True: stop: killed process tree PID " + std::to_string(first) +
          " | start: Started Kestrix (PID " + std::to_string(second) + ")",
  };
  EXPECT_EQ(watchdog_messages(), want);
  {
    std::lock_guard<std::mutex> g(log_mutex);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0], "WARNING server_backend: " + want[0]);
  }

  // The next freeze falls inside the cool-down: written and held back.
  ASSERT_TRUE(wait_healthy());
  for (int i = 0; i < 3; ++i) step(false);
  EXPECT_EQ(watchdog_messages().size(), 4u);
  EXPECT_EQ(watchdog_messages().back().rfind(
                "Freeze detected (health_failed_3x_while_process_alive) but auto-restart blocked: cooldown ", 0),
            0u);
}

TEST_F(Supervision, CooldownAndHourlyMaximum) {
  start_server();
  vars.set("KESTRIX_MGR_FREEZE_FAILS", "1");
  ASSERT_TRUE(step(false).ok);
  const ActionResult held = step(false);
  EXPECT_FALSE(held.ok);
  EXPECT_TRUE(std::regex_match(held.message, std::regex(R"(cooldown (89|90)s remaining)"))) << held.message;
  EXPECT_EQ(watchdog_messages().back(),
            "Freeze detected (health_failed_1x_while_process_alive) but auto-restart blocked: " + held.message);

  vars.set("KESTRIX_MGR_RESTART_COOLDOWN_S", "0");
  vars.set("KESTRIX_MGR_MAX_AUTO_RESTARTS_PER_HOUR", " 1 ");
  EXPECT_EQ(step(false).message, "already 1 auto-restarts in the last hour (max 1)");
  vars.set("KESTRIX_MGR_MAX_AUTO_RESTARTS_PER_HOUR", "0");
  EXPECT_EQ(step(false).message, "already 1 auto-restarts in the last hour (max 0)");
  {
    // An hour later the old restart no longer counts.
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    for (double& t : detail::_auto_restart_times) t -= 3600.0;
  }
  vars.set("KESTRIX_MGR_MAX_AUTO_RESTARTS_PER_HOUR", "1");
  const ActionResult again = step(false);
  EXPECT_TRUE(again.ok) << again.message;
}

TEST_F(Supervision, NoDumpNoDumpLineAndAFreshHourlyLimit) {
  start_server();
  vars.set("KESTRIX_MGR_FREEZE_FAILS", "1");
  vars.set("KESTRIX_MGR_MAX_AUTO_RESTARTS_PER_HOUR", "0");
  EXPECT_EQ(step(false).message, "already 0 auto-restarts in the last hour (max 0)");
  vars.set("KESTRIX_MGR_MAX_AUTO_RESTARTS_PER_HOUR", nullptr);
  ASSERT_TRUE(step(false).ok);
  for (const auto& m : watchdog_messages()) EXPECT_EQ(m.rfind("Latest hang dump", 0), std::string::npos) << m;
}

TEST_F(Supervision, StartupGrace) {
  // The age counts from the server's start, so it is at most the time since the test began to
  // start it (which a slow build, a sanitizer's, can stretch to seconds).
  const auto before = std::chrono::steady_clock::now();
  start_server();
  vars.set("KESTRIX_MGR_STARTUP_GRACE_S", "120");
  vars.set("KESTRIX_MGR_FREEZE_FAILS", "1");
  for (int i = 0; i < 3; ++i) {
    const std::string message = step(false).message;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, std::regex(R"(startup grace \((\d+)/120s\))"))) << message;
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_LE(std::stod(m[1].str()), since + 1.5) << message;
  }
  EXPECT_EQ(fail_count(), 0) << "checks inside the grace are not counted";
  vars.set("KESTRIX_MGR_STARTUP_GRACE_S", "soon");
  EXPECT_TRUE(step(false).ok) << "a grace that is not a number counts as over";
}

TEST_F(Supervision, RestartRequests) {
  // Not running: failed checks never restart, a request does.
  EXPECT_EQ(step(false).message, "ok");
  EXPECT_EQ(fail_count(), 0);
  request_restart("  \n\t ");
  ActionResult r = step(false);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(
      r.message.rfind(
          "hang_watchdog_restart_flag: RESTART_REQUESTED \u2192 stop: No direct process to stop | start: Started", 0),
      0u)
      << r.message;
  EXPECT_FALSE(fs::exists(restart_request_file(cfg)));
  ASSERT_TRUE(wait_healthy());

  // Only the first line after trimming names the freeze; the request is spent once.
  vars.set("KESTRIX_MGR_RESTART_COOLDOWN_S", "0");
  request_restart("\n watchdog: main loop stuck\nthread dump follows\n");
  r = step(true);
  EXPECT_EQ(r.message.rfind("hang_watchdog_restart_flag: watchdog: main loop stuck \u2192 ", 0), 0u) << r.message;

  // A request rewritten with the time of the one consumed before is ignored and stays.
  request_restart("again");
  fs::last_write_time(restart_request_file(cfg),
                      fs::last_write_time(restart_request_file(cfg)) - std::chrono::hours(1));
  EXPECT_EQ(consume_restart_request(cfg), std::nullopt);
  EXPECT_TRUE(fs::exists(restart_request_file(cfg)));
}

TEST_F(Supervision, MalformedSettingsFailTheStep) {
  start_server();
  vars.set("KESTRIX_MGR_FREEZE_FAILS", "three");
  try {
    step(false);
    ADD_FAILURE() << "no error";
  } catch (const SettingError& e) {
    EXPECT_NE(std::string(e.what()).find("KESTRIX_MGR_FREEZE_FAILS"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("three"), std::string::npos);
  }
  EXPECT_EQ(fail_count(), 1) << "the check was counted before the threshold was read";
  vars.set("KESTRIX_MGR_FREEZE_FAILS", "1");
  vars.set("KESTRIX_MGR_RESTART_COOLDOWN_S", "1.5e1x");
  EXPECT_THROW(step(false), SettingError);
  EXPECT_FALSE(fs::exists(watchdog_log())) << "nothing is written before the rate limit is read";
  vars.set("KESTRIX_MGR_RESTART_COOLDOWN_S", " 1.5e1 ");
  vars.set("KESTRIX_MGR_MAX_AUTO_RESTARTS_PER_HOUR", "4.0");
  EXPECT_THROW(step(false), SettingError);
}

TEST_F(Supervision, NumberSettingsTakeDecimalFormsOnly) {
  struct Case {
    const char* value;
    bool number;
  };
  const std::vector<Case> cases = {
      {" 1.5e1 ", true}, {"+2.", true},       {".5", true},         {"-1E+2", true},   {"7", true},    {"nan", false},
      {"inf", false},    {"infinity", false}, {"-Infinity", false}, {"nan(7)", false}, {"", false},    {"  ", false},
      {"0x10", false},   {"1,5", false},      {".", false},         {"1e", false},     {"1 0", false},
  };
  for (const auto& c : cases) {
    vars.set("KESTRIX_MGR_RESTART_COOLDOWN_S", c.value);
    bool number = true;
    try {
      _auto_restart_allowed(cfg);
    } catch (const SettingError&) {
      number = false;
    }
    EXPECT_EQ(number, c.number) << "'" << c.value << "'";
  }
}

// Values beyond a double's range are an infinity or a zero by their size, whatever the sign of
// their exponent. Seen through the cooldown, with an automatic restart that has just ended.
TEST_F(Supervision, NumberSettingsBeyondADoublesRange) {
  const std::string zeros(400, '0');
  struct Case {
    std::string value;
    bool held;  // an infinite cooldown holds the restart back, a zero one does not
  };
  const std::vector<Case> cases = {
      {"0." + zeros + "1", false},
      {"-0." + zeros + "1", false},
      {"1" + zeros + "e-10", true},
      {"-1" + zeros, false},            // an infinitely negative cooldown has always passed
      {"0." + zeros + "1e+500", true},  // 1e99: in range once the exponent is counted
      {"1e400", true},
      {"1e-400", false},
      {"1e99999999999999999999999", true},
      {"1e-99999999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.size() > 40 ? c.value.substr(0, 12) + "…" + c.value.substr(c.value.size() - 12) : c.value);
    {
      std::lock_guard<std::mutex> lock(detail::state_mutex);
      detail::_last_auto_restart_mono =
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    vars.set("KESTRIX_MGR_RESTART_COOLDOWN_S", c.value.c_str());
    const ActionResult r = _auto_restart_allowed(cfg);
    EXPECT_EQ(!r.ok, c.held) << r.message;
    if (c.held) {
      EXPECT_TRUE(r.message.starts_with("cooldown ")) << r.message;
    }
  }
}

// A decimal integer of any length is a number: beyond 64 bits it compares as the huge number
// it is, and messages show it as written (less its plus sign and leading zeros).
TEST_F(Supervision, IntegerSettingsBeyondSixtyFourBits) {
  struct Threshold {
    const char* value;
    bool freeze_at_first_check;
  };
  for (const Threshold& c :
       {Threshold{"99999999999999999999", false}, Threshold{" +18446744073709551616 ", false},
        Threshold{"-99999999999999999999", true}, Threshold{"000000000000000000000000001", true}}) {
    SCOPED_TRACE(c.value);
    vars.set("KESTRIX_MGR_FREEZE_FAILS", c.value);
    check_server_freeze(cfg, true, true);  // count back to 0
    std::optional<std::string> freeze;
    ASSERT_NO_THROW(freeze = check_server_freeze(cfg, false, true));
    EXPECT_EQ(freeze.has_value(), c.freeze_at_first_check);
  }

  struct Maximum {
    const char* value;
    std::string message;
  };
  const std::vector<Maximum> maxima = {
      {"99999999999999999999", "ok"},
      {"-99999999999999999999", "already 1 auto-restarts in the last hour (max -99999999999999999999)"},
      {"+0000000000000000000000", "already 1 auto-restarts in the last hour (max 0)"},
      {"-000000000000000000000000000000000", "already 1 auto-restarts in the last hour (max 0)"},
  };
  vars.set("KESTRIX_MGR_RESTART_COOLDOWN_S", "0");
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    detail::_auto_restart_times = {
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count()};
  }
  for (const auto& c : maxima) {
    vars.set("KESTRIX_MGR_MAX_AUTO_RESTARTS_PER_HOUR", c.value);
    ActionResult r{false, ""};
    ASSERT_NO_THROW(r = _auto_restart_allowed(cfg)) << c.value;
    EXPECT_EQ(r.message, c.message) << c.value;
  }
}

TEST_F(Supervision, AFailedRestartIsRecordedLikeAnyOther) {
  start_server();
  fs::remove(install_dir() / "Kestrix");  // the start half of the restart fails
  vars.set("KESTRIX_MGR_FREEZE_FAILS", "1");
  const ActionResult r = step(false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(watchdog_messages().back().rfind("AUTO-RESTART result ok=False: stop: killed process tree PID ", 0), 0u)
      << watchdog_messages().back();
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    EXPECT_NE(detail::_last_auto_restart_mono, 0.0);
    EXPECT_EQ(detail::_auto_restart_times.size(), 1u);
  }
  // It counts toward the hourly maximum.
  vars.set("KESTRIX_MGR_RESTART_COOLDOWN_S", "0");
  vars.set("KESTRIX_MGR_MAX_AUTO_RESTARTS_PER_HOUR", "1");
  request_restart("again");
  EXPECT_EQ(step(false).message, "already 1 auto-restarts in the last hour (max 1)");
}

TEST_F(Supervision, CooldownCountsFromTheEndOfTheRestart) {
  // The restart lasts the stop's whole grace (about 5 s), longer than the cooldown.
  vars.set("KX_TEST_SERVER_OPTS", ("--ignore-sigterm --control " + control_path().string()).c_str());
  start_server();
  vars.set("KESTRIX_MGR_FREEZE_FAILS", "1");
  vars.set("KESTRIX_MGR_RESTART_COOLDOWN_S", "3");
  ASSERT_TRUE(step(false).ok);
  request_restart("right after");
  const ActionResult held = step(false);
  EXPECT_FALSE(held.ok);
  EXPECT_TRUE(std::regex_match(held.message, std::regex(R"(cooldown [23]s remaining)"))) << held.message;
}

TEST_F(Supervision, MalformedHourlyMaximumInsideTheCooldown) {
  start_server();
  vars.set("KESTRIX_MGR_FREEZE_FAILS", "1");
  ASSERT_TRUE(step(false).ok);
  ASSERT_TRUE(wait_healthy());
  vars.set("KESTRIX_MGR_MAX_AUTO_RESTARTS_PER_HOUR", "four");
  const ActionResult held = step(false);
  EXPECT_EQ(held.message.rfind("cooldown ", 0), 0u) << held.message;
  vars.set("KESTRIX_MGR_RESTART_COOLDOWN_S", "0");
  EXPECT_THROW(step(false), SettingError) << "once the cooldown has passed the maximum is read";
}

TEST_F(Supervision, UnreadableRequestIsNeitherConsumedNorDeleted) {
  request_restart("hang");
  for (fs::path p = hang_dumps_dir(cfg); p != tmp.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  ::chmod(restart_request_file(cfg).c_str(), 0);
  // Root reads any file, so the reads run as an ordinary user.
  const std::string got = kxtest::run_unprivileged([this] {
    std::string out;
    for (int i = 0; i < 2; ++i) out += consume_restart_request(cfg).value_or("<none>") + "\n";
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    return out + std::to_string(detail::_last_restart_request_mtime);
  });
  const std::string error = "RESTART_REQUESTED (read error: Permission denied)\n";
  EXPECT_EQ(got, error + error + "0.000000");
  EXPECT_TRUE(fs::exists(restart_request_file(cfg)));
}

// A link in the request's place, planted by whoever else may write the hang-dumps folder, is no
// request: the file it points at is neither read into the watchdog log nor deleted.
TEST_F(Supervision, ALinkInTheRequestsPlaceIsNoRequest) {
  const fs::path secret = tmp.path() / "private.txt";
  kxtest::write_file(secret, "private first line\n");
  fs::create_directories(hang_dumps_dir(cfg));
  fs::create_symlink(secret, restart_request_file(cfg));
  EXPECT_EQ(consume_restart_request(cfg), std::nullopt);
  EXPECT_EQ(step(false).message, "ok");
  EXPECT_TRUE(fs::is_symlink(restart_request_file(cfg)));
  EXPECT_EQ(kxtest::read_file(secret), "private first line\n");
  EXPECT_EQ(kxtest::read_file(watchdog_log()).find("private"), std::string::npos);
}

TEST_F(Supervision, AConsumedRequestStillLyingThereSkipsTheGrace) {
  start_server();
  vars.set("KESTRIX_MGR_STARTUP_GRACE_S", "120");
  request_restart("consumed, but its deletion failed");
  {
    // What a consumed request whose file could not be deleted leaves behind.
    struct stat st {};
    ASSERT_EQ(::stat(restart_request_file(cfg).c_str(), &st), 0);
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    detail::_last_restart_request_mtime = static_cast<double>(st.st_mtim.tv_sec) +
                                          static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  }
  const ActionResult r = step(false);
  EXPECT_EQ(r.message, "ok") << "no startup grace while the request lies there";
  EXPECT_EQ(fail_count(), 1);
  EXPECT_TRUE(fs::exists(restart_request_file(cfg)));
}

TEST_F(Supervision, UnwritableLogStillReachesTheLogger) {
  cfg.logs_dir = tmp.path() / "a-file";
  kxtest::write_file(cfg.logs_dir, "not a folder");
  _mgr_log(cfg, "two\nlines");
  std::lock_guard<std::mutex> g(log_mutex);
  EXPECT_EQ(logged, std::vector<std::string>{"WARNING server_backend: two\nlines"});
}

TEST_F(Supervision, ALinkInTheLogsPlaceIsAFailedWrite) {
  const fs::path victim = tmp.path() / "victim.txt";
  kxtest::write_file(victim, "untouched\n");
  fs::create_directories(cfg.logs_dir);
  fs::create_symlink(victim, watchdog_log());
  _mgr_log(cfg, "planted");
  EXPECT_EQ(kxtest::read_file(victim), "untouched\n");
  std::lock_guard<std::mutex> g(log_mutex);
  EXPECT_EQ(logged, std::vector<std::string>{"WARNING server_backend: planted"});
}

TEST_F(Supervision, MessagesOfSeveralLinesUseCrLf) {
  _mgr_log(cfg, "first\nsecond");
  const std::string text = kxtest::read_file(watchdog_log());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  first\r\nsecond\r\n)"))) << text;
}

// With the logs folder on a full volume, a message that does not fit whole leaves nothing of
// itself, and the next one that fits is an entry of its own with its time stamp.
TEST_F(Supervision, AFullLogsVolumeKeepsOnlyWholeEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";
  const std::size_t page = kxtest::SmallVolume::page();
  const std::string earlier = std::string(page - 60 - 2, 'e') + "\r\n";  // 60 bytes left
  fs::create_directories(cfg.logs_dir);
  const kxtest::ChildResult r = kxtest::run_in_child([&] {
    const kxtest::SmallVolume volume(cfg.logs_dir, 4 * page);
    if (!volume.mounted()) return "not set up: " + volume.why();
    if (!volume.fill_leaving_the_last_page_of(watchdog_log(), earlier)) return std::string("not set up: not filled");
    _mgr_log(cfg, "AUTO-RESTART: freeze detected (health_failed_3x_while_process_alive)");
    _mgr_log(cfg, "Latest hang dump: hang-1.txt");
    const std::string text = kxtest::read_file(watchdog_log());
    if (!text.starts_with(earlier)) return "the earlier entry changed, now " + std::to_string(text.size()) + " bytes";
    return text.substr(earlier.size());
  });
  ASSERT_TRUE(r.ok()) << r.out;
  ASSERT_NE(r.out.rfind("not set up: ", 0), 0u) << r.out;
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  Latest hang dump: hang-1\.txt\r\n)")))
      << r.out;
}

TEST_F(Supervision, ConcurrentStepsNeverDoubleRestartNorLoseACount) {
  start_server();
  vars.set("KESTRIX_MGR_FREEZE_FAILS", "100000");
  auto hammer = [this](int threads, int steps) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = 0; i < steps; ++i) step(false);
      });
    }
    // Actions from other callers run at the same time.
    pool.emplace_back([&] {
      for (int i = 0; i < 3; ++i) start_service(backend());
    });
    for (auto& th : pool) th.join();
  };
  hammer(8, 25);
  EXPECT_EQ(fail_count(), 200);

  // With a threshold of 3 and the default cool-down, one run of failures restarts once.
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    detail::_freeze_fail_count = 0;
  }
  vars.set("KESTRIX_MGR_FREEZE_FAILS", "3");
  hammer(8, 6);
  int restarts = 0, blocked = 0;
  for (const auto& m : watchdog_messages()) {
    restarts += m.rfind("AUTO-RESTART: freeze detected", 0) == 0;
    blocked += m.rfind("Freeze detected (", 0) == 0;
  }
  EXPECT_EQ(restarts, 1);
  // Checks made while the restart ran are not counted, so at most the rest make freezes.
  EXPECT_LE(blocked, 48 / 3 - 1);
}

TEST_F(Supervision, NoStepWaitsForAnotherStepsRestart) {
  // A server that ignores SIGTERM makes the restart last its whole stop grace.
  vars.set("KX_TEST_SERVER_OPTS", ("--ignore-sigterm --control " + control_path().string()).c_str());
  start_server();
  vars.set("KESTRIX_MGR_FREEZE_FAILS", "1");
  std::atomic<bool> restart_returned{false};
  ActionResult first;
  // Joined on every way out, an assertion's too.
  std::jthread restarter([&] {
    first = step(false);
    restart_returned = true;
  });
  // Wait until the first step is inside its restart.
  for (int i = 0; i < 500 && watchdog_messages().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(watchdog_messages().empty());
  const ActionResult second = step(false);
  const bool answered_during_restart = !restart_returned;
  const int counted = fail_count();
  restarter.join();

  EXPECT_TRUE(answered_during_restart) << "the second step waited for the restart";
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.message, "ok");
  EXPECT_EQ(counted, 0) << "an observation made during the restart is not counted";
  EXPECT_TRUE(first.ok) << first.message;
  int restarts = 0;
  for (const auto& m : watchdog_messages()) restarts += m.rfind("AUTO-RESTART: freeze detected", 0) == 0;
  EXPECT_EQ(restarts, 1);
}

}  // namespace

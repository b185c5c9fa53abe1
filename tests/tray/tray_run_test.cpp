// Tray mode as a whole: run_tray on the test's main thread, with a private X server, a private
// session bus and the test notification-area host as the panel; a driver thread acts as the
// operator through the icon's menu and ends every run with "Quit Manager".

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/tray/tray.hpp"
#include "gui/tray/tray_image.hpp"
#include "gui/window_support.hpp"
#include "singleton.hpp"
#include "support/bus_name_holder.hpp"
#include "support/close_window.hpp"
#include "support/health.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"
#include "support/manager_process.hpp"
#include "support/own_process.hpp"
#include "support/scoped_env.hpp"
#include "support/small_volume.hpp"
#include "support/sni_host.hpp"
#include "support/test_server.hpp"
#include "tray/tray_support.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

const std::string START_BALLOON = "Click the Kestrix icon in the notification area (^ near the clock on Windows 11).";

struct TrayRun {
  kxtest::PrivateDisplay display;
  kxtest::SniHost host;
  kxtest::WindowEnv env;

  explicit TrayRun(kxtest::SniHostOptions options = {}, int port = kxtest::unused_port())
      : host(std::move(options)), env(port) {}

  // Runs tray mode here while `drive` acts on another thread; the run ends with "Quit Manager".
  void run(bool hidden, const std::function<void(TrayRun&)>& drive) {
    std::atomic<bool> returned{false};
    std::thread driver([&] {
      drive(*this);
      EXPECT_TRUE(host.click_label("Quit Manager"));
      // A run that does not end would hang the suite: say so and end the test process.
      if (!kxtest::wait_until([&] { return returned.load(); }, 30s)) {
        std::fprintf(stderr, "tray mode did not end %.0f s after Quit Manager\n",
                     std::chrono::duration<double>(kxtest::scaled(30s)).count());
        std::_Exit(3);
      }
    });
    gui::tray::run_tray(hidden, false);
    returned = true;
    driver.join();
    // The run's detached workers end soon after it; the test process, unlike the manager, ends
    // with static destructors, which must not run under a worker still inside a poll cycle.
    EXPECT_TRUE(kxtest::wait_until([] { return run_threads().empty(); }, 30s))
        << "still running: " << testing::PrintToString(run_threads());
  }

  // Threads of this process that tray mode or its window started ("tray-...", "mgr-...").
  static std::vector<std::string> run_threads() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
      // A thread that has just ended leaves its entry unreadable: it no longer counts.
      std::ifstream in(e.path() / "comm");
      std::string comm;
      if (!std::getline(in, comm)) continue;
      if (comm.starts_with("tray-") || comm.starts_with("mgr-")) names.push_back(comm);
    }
    return names;
  }

  bool ready() { return host.item_active_within(15s); }
  std::string status_line() {
    auto m = host.menu();
    return m && !m->empty() ? m->front().label : "";
  }
  bool balloon(const std::string& title, const std::string& text,
               std::chrono::duration<double> timeout = std::chrono::seconds(15)) {
    return kxtest::wait_until([&] { return count(title, text) > 0; }, timeout);
  }
  int count(const std::string& title, const std::string& text) {
    int n = 0;
    for (const auto& b : host.notifications()) n += b.title == title && b.text == text;
    return n;
  }
  // Balloons under `title`, in order.
  std::vector<std::string> balloons(const std::string& title) {
    std::vector<std::string> out;
    for (const auto& b : host.notifications()) {
      if (b.title == title) out.push_back(b.text);
    }
    return out;
  }
};

TEST(TrayMode, HiddenStartKeepsTheWindowWithdrawnAndPassesOnceTheIconIsReady) {
  TrayRun t;
  t.run(true, [](TrayRun& t) {
    ASSERT_TRUE(t.ready());
    EXPECT_TRUE(t.balloon("Kestrix Server Manager", START_BALLOON));
    // The first pass comes as soon as the icon is ready, not after the 30 s wait.
    EXPECT_TRUE(kxtest::wait_until([&] { return t.status_line().starts_with("Kestrix — Stopped (direct) / health "); },
                                   kxtest::before_promise(10s, 25s)))
        << t.status_line();
    EXPECT_EQ(kxtest::window_map_state(), "IsUnMapped");
    auto props = t.host.item();
    ASSERT_TRUE(props);
    EXPECT_EQ(props->id, "zozuviv_uzazar_uvidizo");
    EXPECT_EQ(props->title, "Kestrix Server Manager");
    EXPECT_EQ(props->icon, gui::tray::_compass_placeholder_image()) << "no icon file: the placeholder, no badge";
  });
  EXPECT_TRUE(kxtest::wait_until([&] { return t.host.items().empty(); }, 5s)) << "the icon is gone";
  EXPECT_EQ(kxtest::window_map_state(), "") << "the window is destroyed";
  EXPECT_TRUE(kxtest::wait_until([] { return kxtest::threads_named("tray-poll") == 0; }, 5s));
  EXPECT_EQ(kxtest::threads_named("tray-icon"), 0);
}

TEST(TrayMode, ShownStartShowsTheWindow) {
  TrayRun t;
  t.run(false, [](TrayRun& t) {
    ASSERT_TRUE(t.ready());
    EXPECT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsViewable"; }, 10s));
    EXPECT_TRUE(t.balloon("Kestrix Server Manager", START_BALLOON));
  });
}

TEST(TrayMode, MenuHasItsFourteenEntries) {
  struct Entry {
    const char* label;  // "" for a separator
    bool enabled;
    bool is_default;
  };
  const Entry expected[] = {
      {nullptr, false, false},  // the status line
      {"", true, false},
      {"Open Server Manager", true, true},
      {"Open Hub", true, false},
      {"Open Settings", true, false},
      {"", true, false},
      {"Open logs folder", true, false},
      {"Check /health", true, false},
      {"", true, false},
      {"Start service", true, false},
      {"Stop service", true, false},
      {"Restart service", true, false},
      {"", true, false},
      {"Quit Manager", true, false},
  };
  TrayRun t;
  t.run(true, [&](TrayRun& t) {
    ASSERT_TRUE(t.ready());
    auto menu = t.host.menu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->size(), std::size(expected));
    for (std::size_t i = 0; i < menu->size(); ++i) {
      const auto& e = (*menu)[i];
      const Entry& x = expected[i];
      if (x.label == nullptr) {
        EXPECT_TRUE(e.label.starts_with("Kestrix — ")) << e.label;
        EXPECT_FALSE(e.enabled) << "the status line cannot be chosen";
        continue;
      }
      EXPECT_EQ(e.separator, std::string(x.label).empty()) << i;
      if (!e.separator) {
        EXPECT_EQ(e.label, x.label) << i;
      }
      EXPECT_EQ(e.enabled, x.enabled) << i;
      EXPECT_EQ(e.is_default, x.is_default) << i;
    }
  });
}

TEST(TrayMode, StartAndStopMoveTheBadgeTitleAndStatusLine) {
  TrayRun t;
  fs::create_symlink(kxtest::test_server_exe(), t.env.install / "Kestrix");
  t.run(true, [](TrayRun& t) {
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.host.click_label("Start service"));
    ASSERT_TRUE(kxtest::wait_until([&] { return !t.balloons("Start server").empty(); }, 30s));
    const std::string started = t.balloons("Start server").front();
    EXPECT_TRUE(started.starts_with("Started Kestrix (PID ")) << started;
    // The worker stores the new line before it posts the balloon.
    EXPECT_TRUE(t.status_line().starts_with("Kestrix — Running (direct) / health ")) << t.status_line();
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
          auto p = t.host.item();
          return p && p->title == "Kestrix Server Manager — server running";
        },
        10s));
    auto props = t.host.item();
    ASSERT_TRUE(props);
    const auto base = gui::tray::_compass_placeholder_image();
    const std::uint8_t* dot = props->icon.pixel(26, 6);
    EXPECT_EQ(std::vector<int>(dot, dot + 4), (std::vector<int>{34, 197, 94, 255})) << "the running dot";
    EXPECT_EQ(std::vector<int>(props->icon.pixel(16, 16), props->icon.pixel(16, 16) + 4),
              std::vector<int>(base.pixel(16, 16), base.pixel(16, 16) + 4));

    ASSERT_TRUE(t.host.click_label("Stop service"));
    ASSERT_TRUE(kxtest::wait_until([&] { return !t.balloons("Stop server").empty(); }, 30s));
    EXPECT_FALSE(t.balloons("Stop server").front().starts_with("Failed: ")) << t.balloons("Stop server").front();
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
          auto p = t.host.item();
          return p && p->title == "Kestrix Server Manager" && p->icon == base;
        },
        10s));
  });
}

TEST(TrayMode, ActionChosenWhileAnotherRunsIsRefused) {
  TrayRun t;
  // "sc start" hangs until the runner's time-out, so the start holds the tray's action lock.
  t.env.sc.install("KestrixTest", kxtest::ServiceSpec{.hang = {"start"}});
  t.run(true, [](TrayRun& t) {
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.host.click_label("Start service"));
    ASSERT_TRUE(kxtest::wait_until([] { return kxtest::threads_named("tray-start serv") == 1; }, 5s));
    ASSERT_TRUE(t.host.click_label("Stop service"));
    EXPECT_TRUE(t.balloon("Stop server", "Failed: another action is still running", 5s));
    EXPECT_EQ(kxtest::threads_named("tray-stop serve"), 0) << "no stop thread";
    // The start goes on and reports under its own label.
    EXPECT_TRUE(kxtest::wait_until([&] { return !t.balloons("Start server").empty(); }, 40s));
    EXPECT_EQ(t.balloons("Stop server").size(), 1u);
  });
}

TEST(TrayMode, HealthChecksReportEachInABalloon) {
  kxtest::TestServer srv;
  TrayRun t({}, srv.port());
  t.run(true, [&](TrayRun& t) {
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.host.click_label("Check /health"));
    ASSERT_TRUE(t.host.click_label("Check /health"));
    EXPECT_TRUE(kxtest::wait_until([&] { return t.balloons("Health check").size() == 2; }, 15s));
    for (const auto& text : t.balloons("Health check")) EXPECT_EQ(text, "OK (" + srv.url("/health") + ")");

    srv.set("health.status", "503");
    ASSERT_TRUE(t.host.click_label("Check /health"));
    EXPECT_TRUE(t.balloon("Health check", "Failed: " + srv.url("/health") + ": HTTP 503"))
        << testing::PrintToString(t.balloons("Health check"));
  });
}

TEST(TrayMode, OpenHubWhileHiddenOpensTheBrowserAndKeepsTheWindowHidden) {
  TrayRun t;
  t.run(true, [](TrayRun& t) {
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.host.click_label("Open Hub"));
    EXPECT_TRUE(kxtest::wait_until([&] { return !t.env.opened_calls().empty(); }, 10s));
    const auto calls = t.env.opened_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].back(), monitor_config::load_monitor_config().hub_url);
    EXPECT_EQ(kxtest::window_map_state(), "IsUnMapped");
  });
}

TEST(TrayMode, OpenServerManagerShowsTheWindow) {
  TrayRun t;
  t.run(true, [](TrayRun& t) {
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.host.click_label("Open Server Manager"));
    EXPECT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsViewable"; }, 10s));
  });
}

TEST(TrayMode, AClickOnTheIconShowsTheWindow) {
  TrayRun t;
  t.run(true, [](TrayRun& t) {
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.host.activate());
    EXPECT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsViewable"; }, 10s));
  });
}

TEST(TrayMode, LaterLaunchShowsTheWindowAndSaysSo) {
  // The guard stays taken until the process ends: a later case's manager would find it.
  if (kxtest::rerun_in_own_process()) return;
  TrayRun t;
  ASSERT_TRUE(singleton::acquire());
  t.run(true, [](TrayRun& t) {
    ASSERT_TRUE(t.ready());
    // The icon may be ready before the window's loop has made its withdrawn toplevel.
    ASSERT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsUnMapped"; }, 10s))
        << kxtest::window_map_state();
    ASSERT_TRUE(singleton::signal_existing_instance());
    EXPECT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsViewable"; }, 10s));
    EXPECT_TRUE(t.balloon("Kestrix Server Manager", "Opened existing manager window"));
  });
}

// A panel that comes up after the manager, as at a desktop login: the window comes up once the
// host wait has run out, and the icon as soon as the panel's watcher appears, with everything
// a ready icon has.
class TrayModeLatePanel : public testing::TestWithParam<int> {};

TEST_P(TrayModeLatePanel, IconAppearsWhenTheWatcherComes) {
  kxtest::LogCapture records;
  TrayRun t(kxtest::SniHostOptions{.watcher = false});
  const auto started = std::chrono::steady_clock::now();
  t.run(true, [&](TrayRun& t) {
    EXPECT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsViewable"; }, 15s))
        << "the operator has the window while there is no icon";
    std::this_thread::sleep_until(started + std::chrono::seconds(GetParam()));
    EXPECT_TRUE(t.host.items().empty());
    t.host.start_watcher();
    ASSERT_TRUE(t.ready());
    EXPECT_TRUE(t.balloon("Kestrix Server Manager", START_BALLOON));
    auto menu = t.host.menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->size(), 14u);
    ASSERT_TRUE(t.host.click_label("Check /health"));
    EXPECT_TRUE(kxtest::wait_until([&] { return !t.balloons("Health check").empty(); }, 15s));
  });
  EXPECT_TRUE(records.has_prefix(
      "WARNING gui.tray: No notification-area host yet: the tray icon will appear when a notification-area host "
      "starts"));
  for (const auto& line : records.lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
}

INSTANTIATE_TEST_SUITE_P(SecondsLate, TrayModeLatePanel, testing::Values(10, 40));

// Tray mode in a process of its own, for the runs that never get an icon (and so no "Quit
// Manager"): the parent test starts this binary with only this test and ends it. Hidden unless
// KX_TRAY_CHILD says "shown".
TEST(TrayChild, RunTray) {
  const char* start = std::getenv("KX_TRAY_CHILD");
  if (start == nullptr) GTEST_SKIP() << "only run by another test";
  gui::tray::run_tray(std::string(start) != "shown", false);
}

pid_t start_tray_child(const fs::path& err, bool hidden = true) {
  const std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=TrayChild.RunTray";
  std::string exe = self;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = -1;
  {
    kxtest::ScopedEnv child;
    child.set("KX_TRAY_CHILD", hidden ? "hidden" : "shown");
    rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
  }
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// What a tray child whose icon fails was seen to do before it was ended: log the failure, then
// (once the tray log is written, or its write refused) show the window.
struct IconFailureSeen {
  bool failed = false;
  bool shown = false;
};
IconFailureSeen end_after_icon_failure(pid_t child, const fs::path& err) {
  IconFailureSeen seen;
  seen.failed = kxtest::wait_until(
      [&] { return kxtest::read_file(err).find("ERROR gui.tray: Tray icon failed to start\n") != std::string::npos; },
      60s);
  seen.shown = seen.failed && kxtest::wait_until([] { return kxtest::window_map_state() == "IsViewable"; }, 10s);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return seen;
}

// Anything but a file planted in the tray log's place is a failed write that never blocks: the
// file a link points at is left alone, a FIFO without a reader does not hold the icon's thread,
// and the window comes up right after the failure.
TEST(TrayMode, IconFailureShowsTheWindowWhateverIsInTheTrayLogsPlace) {
  struct Case {
    const char* what;
    bool link;  // else a FIFO
  };
  for (const Case& c : {Case{"link to a file", true}, Case{"FIFO without a reader", false}}) {
    SCOPED_TRACE(c.what);
    kxtest::PrivateDisplay display;
    kxtest::SniHost host(kxtest::SniHostOptions{.register_reply = kxtest::SniHostOptions::Register::refuse});
    kxtest::WindowEnv env;
    const fs::path tray_log = env.logs / "server-manager-tray.log";
    const fs::path victim = env.dir / "victim.txt";
    kxtest::write_file(victim, "untouched\n");
    if (c.link) {
      fs::create_symlink(victim, tray_log);
    } else {
      ASSERT_EQ(::mkfifo(tray_log.c_str(), 0600), 0);
    }
    const fs::file_type planted = fs::symlink_status(tray_log).type();
    const fs::path err = env.dir / "stderr";
    const pid_t child = start_tray_child(err);
    ASSERT_GT(child, 0);
    const IconFailureSeen seen = end_after_icon_failure(child, err);
    EXPECT_TRUE(seen.failed) << kxtest::read_file(err);
    EXPECT_TRUE(seen.shown) << "the window is shown right after the failure";
    EXPECT_EQ(kxtest::read_file(victim), "untouched\n");
    EXPECT_EQ(fs::symlink_status(tray_log).type(), planted);
  }
}

// On a full logs volume the trace of an icon that failed, which does not fit whole, leaves
// nothing of itself: the tray log keeps its earlier entry as it was, for the next entry to start
// on a line of its own, and the window still comes up.
TEST(TrayMode, IconFailureOnAFullLogsVolumeLeavesNoTornEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";
  kxtest::PrivateDisplay display;
  kxtest::SniHost host(kxtest::SniHostOptions{.register_reply = kxtest::SniHostOptions::Register::refuse});
  kxtest::WindowEnv env;
  const fs::path tray_log = env.logs / "server-manager-tray.log";
  const fs::path err = env.dir / "stderr";
  const std::size_t page = kxtest::SmallVolume::page();
  // 64 bytes left in its page: less than a trace, more than its first line.
  const std::string earlier = "Trace (most recent step last):\n" + std::string(page - 64 - 33, 'e') + "\n\n";
  const kxtest::ChildResult r = kxtest::run_in_child([&] {
    const kxtest::SmallVolume volume(env.logs, 4 * page);
    if (!volume.mounted()) return "not set up: " + volume.why();
    if (!volume.fill_leaving_the_last_page_of(tray_log, earlier)) return std::string("not set up: not filled");
    const pid_t child = start_tray_child(err);
    if (child <= 0) return std::string("not set up: no tray child");
    const IconFailureSeen seen = end_after_icon_failure(child, err);
    const std::string text = kxtest::read_file(tray_log);
    if (!text.starts_with(earlier)) return "the earlier entry changed, now " + std::to_string(text.size()) + " bytes";
    return std::string(seen.failed ? "failed, " : "") + (seen.shown ? "shown" : "") + "|" + text.substr(earlier.size());
  });
  ASSERT_TRUE(r.ok()) << r.out;
  ASSERT_NE(r.out.rfind("not set up: ", 0), 0u) << r.out;
  EXPECT_EQ(r.out, "failed, shown|") << kxtest::read_file(err);
}

// No panel yet, or one that owns the watcher's name and never answers (hung), is no failure: a
// WARNING and the window, nothing in the tray log, and the icon once a panel takes the item.
TEST(TrayMode, NoPanelOrASilentOneShowsTheWindowWithAWarningUntilAPanelComes) {
  using Register = kxtest::SniHostOptions::Register;
  struct Case {
    const char* what;
    kxtest::SniHostOptions host;
    std::chrono::seconds wait;  // the silent one is waited for as long as a D-Bus call waits
    std::function<void(kxtest::SniHost&)> panel_comes;
  };
  const Case cases[] = {
      {"no watcher", {.watcher = false}, 30s, [](kxtest::SniHost& h) { h.start_watcher(Register::accept); }},
      {"a watcher that never answers",
       {.register_reply = Register::ignore},
       60s,
       [](kxtest::SniHost& h) { h.replace_watcher(Register::accept); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kxtest::PrivateDisplay display;
    kxtest::SniHost host(c.host);
    kxtest::WindowEnv env;
    const fs::path err = env.dir / "stderr";
    const pid_t child = start_tray_child(err);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsViewable"; }, c.wait))
        << "a hidden start shows the window while no panel takes the icon";
    const std::string warning =
        "WARNING gui.tray: No notification-area host yet: the tray icon will appear when a notification-area host "
        "starts\n";
    EXPECT_TRUE(kxtest::wait_until([&] { return kxtest::read_file(err).find(warning) != std::string::npos; }, 10s))
        << kxtest::read_file(err);
    c.panel_comes(host);
    EXPECT_TRUE(host.item_active_within(15s)) << "the icon comes with the panel";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string text = kxtest::read_file(err);
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << "one warning:\n" << text;
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(env.logs / "server-manager-tray.log"));
  }
}

// The icon's run failing once it had begun (the session bus ending under the running icon) or at
// once (every bus name it tries held by another client) is logged and written to the tray log
// like a failed start, and the window is shown, which nothing else would offer now: in a shown
// start too, whose window the operator may have closed meanwhile. Its close button then ends the
// manager, as it does for the window alone; a server it started directly keeps running.
TEST(TrayMode, IconRunThatFailsIsLoggedAndTheWindowThenEndsTheManager) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool names_taken;     // else the icon comes up, starts the server and then loses its bus
    std::string failure;  // how the tray log's entry begins its last line
    std::string said_once;
  };
  const Case cases[] = {
      {"hidden start, the bus closes",
       {"--tray"},
       false,
       "SessionBusClosedError: the session bus closed under the tray icon",
       "session bus closed"},
      {"shown start, window closed, the bus closes",
       {},
       false,
       "SessionBusClosedError: the session bus closed under the tray icon",
       "session bus closed"},
      {"hidden start, every bus name taken",
       {"--tray"},
       true,
       "IconStartError: the tray icon failed to start: the bus names ",
       "are all taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool hidden = !c.args.empty();
    kxtest::PrivateDisplay display;
    kxtest::SniHost host;
    kxtest::WindowEnv env;
    fs::create_symlink(kxtest::test_server_exe(), env.install / "Kestrix");
    const std::string health = "http://127.0.0.1:" + std::to_string(env.port) + "/health";
    const fs::path tray_log = env.logs / "server-manager-tray.log";
    std::optional<kxtest::BusNameHolder> other;
    if (c.names_taken) other.emplace();
    bool taken = true;
    kxtest::ManagerProcess m(c.args, env.dir / "stderr", [&](pid_t pid) {
      if (!other) return;
      // The names the manager's first icon tries, taken before it starts.
      const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
      for (int i = 1; i <= gui::tray_icon::detail::BUS_NAME_TRIES; ++i)
        taken = other->take(prefix + std::to_string(i)) && taken;
    });
    ASSERT_GT(m.pid(), 0);
    ASSERT_TRUE(taken);

    std::optional<int> server;  // the PID of the server the manager started
    if (!c.names_taken) {
      ASSERT_TRUE(host.item_active_within(30s)) << m.err();
      if (!hidden) {
        // The icon may be ready before the window's loop has mapped the window.
        EXPECT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsViewable"; }, 10s));
        EXPECT_TRUE(kxtest::close_manager_window());
      }
      EXPECT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsUnMapped"; }, 10s))
          << "the window was not visible when the bus went";
      ASSERT_TRUE(host.click_label("Start service"));
      const std::string started = "Started Kestrix (PID ";
      ASSERT_TRUE(kxtest::wait_until(
          [&] {
            for (const auto& n : host.notifications()) {
              if (n.title == "Start server" && n.text.starts_with(started))
                server = std::stoi(n.text.substr(started.size()));
            }
            return server.has_value();
          },
          30s))
          << testing::PrintToString(host.notifications().size()) << " balloons";
      ASSERT_TRUE(kxtest::wait_until([&] { return kxtest::healthy(health); }, 15s));
      host.end_bus();
    }
    EXPECT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsViewable"; }, 30s))
        << "the window is shown once the icon is gone";
    EXPECT_TRUE(kxtest::wait_until([&] { return kxtest::read_file(tray_log).ends_with("\n\n"); }, 10s));
    EXPECT_FALSE(m.wait(1s)) << "showing the window ends nothing";

    ASSERT_TRUE(kxtest::close_manager_window());
    EXPECT_EQ(m.wait(30s), 0) << "the close button ends the manager once the icon has failed";
    if (server) {
      EXPECT_TRUE(kxtest::healthy(health)) << "the server it started keeps running";
      ::kill(*server, SIGKILL);
      ::waitpid(*server, nullptr, 0);  // ours to reap in this PID namespace, once its parent has gone
    }

    const std::string text = m.err();
    const std::string error = "ERROR gui.tray: Tray icon failed to start\n";
    ASSERT_NE(text.find(error), std::string::npos) << text;
    EXPECT_EQ(text.find(error), text.rfind(error)) << text;
    EXPECT_EQ(text.find(c.said_once), text.rfind(c.said_once)) << "said once, in the record:\n" << text;
    // The record carries the trace that the tray log holds, followed there by an empty line.
    const std::string entry = kxtest::read_file(tray_log);
    EXPECT_NE(entry.find(c.failure), std::string::npos) << entry;
    ASSERT_TRUE(entry.ends_with("\n\n")) << entry;
    EXPECT_EQ(entry.find("\n\n"), entry.size() - 2) << "one entry:\n" << entry;
    EXPECT_NE(text.find(error + entry.substr(0, entry.size() - 2) + "\n"), std::string::npos) << text;
  }
}

TEST(TrayMode, IconThatFailsToStartIsLoggedAndTheWindowShown) {
  kxtest::PrivateDisplay display;
  // The panel's watcher refuses the icon: a real failure.
  kxtest::SniHost host(kxtest::SniHostOptions{.register_reply = kxtest::SniHostOptions::Register::refuse});
  kxtest::WindowEnv env;
  fs::remove_all(env.logs);  // tray mode makes the logs folder itself
  const fs::path tray_log = env.logs / "server-manager-tray.log";

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const fs::path err = env.dir / ("stderr-" + std::to_string(run));
    const pid_t child = start_tray_child(err);
    ASSERT_GT(child, 0);
    const auto entries = [&] {
      const std::string text = kxtest::read_file(tray_log);
      int n = 0;
      for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++n;
      return n;
    };
    if (!kxtest::wait_until([&] { return entries() == run; }, 60s)) {
      ADD_FAILURE() << "tray log:\n"
                    << kxtest::read_file(tray_log) << "child's output:\n"
                    << kxtest::read_file(err)
                    << kxtest::command_output("gdb -p " + std::to_string(child) +
                                              " -batch -ex 'thread apply all bt 25' 2>&1");
    }
    EXPECT_TRUE(kxtest::wait_until([] { return kxtest::window_map_state() == "IsViewable"; }, 10s))
        << "a hidden start shows the window when the icon fails";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_NE(kxtest::read_file(err).find("ERROR gui.tray: Tray icon failed to start\n"), std::string::npos)
        << kxtest::read_file(err);
  }
  const std::string text = kxtest::read_file(tray_log);
  EXPECT_TRUE(text.ends_with("\n\n")) << "every entry is followed by an empty line";
  const std::size_t first_end = text.find("\n\n");
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(text.substr(0, first_end + 2), text.substr(first_end + 2)) << "the same failure twice";
  EXPECT_NE(text.find("IconStartError"), std::string::npos) << text;
}

}  // namespace

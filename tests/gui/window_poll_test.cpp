// The poll worker against the real test server, up and down.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/window_support.hpp"

namespace {

using namespace std::chrono_literals;

using gui::ServerManagerWindow;
using gui::Snapshot;

using SnapPtr = std::shared_ptr<const Snapshot>;

// Wakes the poll thread and waits for the snapshot that follows `prev`.
SnapPtr next_cycle(ServerManagerWindow& w, const SnapPtr& prev) {
  probe(w)._poll_wake.set();
  SnapPtr now;
  EXPECT_TRUE(kxtest::pump_until(
      w,
      [&] {
        now = kxtest::stored_snapshot(w);
        return now && now != prev;
      },
      20s));
  return now;
}

int history_requests(const kxtest::TestServer& srv) {
  const auto r = srv.requests();
  return static_cast<int>(std::count_if(r.begin(), r.end(), [](const std::string& line) {
    return line.rfind("GET /api/performance/history?minutes=30 ", 0) == 0;
  }));
}

std::string first_ts(const SnapPtr& s) {
  if (!s->hist || s->hist->empty()) return "";
  const json::Value* ts = s->hist->front().find("ts");
  return ts ? ts->text() : "";
}

int sc_queries(const kxtest::WindowEnv& env) {
  int n = 0;
  for (const auto& call : env.sc.calls()) n += !call.empty() && call[0] == "query";
  return n;
}

TEST(PollWorker, DownServer) {
  kxtest::WindowEnv env;  // nothing listens on its port
  ServerManagerWindow w({.start_minimized = true});
  ASSERT_TRUE(kxtest::wait_first_snapshot(w));
  SnapPtr s = kxtest::stored_snapshot(w);
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_FALSE(s->error.has_value()) << *s->error;
    ASSERT_TRUE(s->status.has_value());
    EXPECT_EQ(s->health_ok, false);
    EXPECT_EQ(s->health_url, probe(w).cfg.health_url);
    EXPECT_EQ(s->health->rfind(probe(w).cfg.health_url + ": ", 0), 0u) << *s->health;
    EXPECT_EQ(s->api, gui::TextMapping{});
    EXPECT_EQ(s->info, gui::TextMapping{});
    EXPECT_TRUE(s->hist && s->hist->empty());
    EXPECT_TRUE(s->sys && s->proc && s->ports && s->log_names);
    EXPECT_EQ(s->log_names, std::vector<std::string>{"kestrix.log"});
    EXPECT_FALSE(s->auto_restart.has_value());
    EXPECT_TRUE(s->poll_ms.has_value());
    ASSERT_TRUE(s->at.has_value());
    // Rendered: the "Updated" line of this very cycle.
    EXPECT_TRUE(kxtest::pump_until(w, [&] {
      return probe(w).status_var->get().rfind(
                 "Updated " + s->at->hms() + " (poll " + std::to_string(*s->poll_ms) + " ms)", 0) == 0;
    }));
    s = next_cycle(w, s);
  }
}

// History on the first and every second cycle while healthy; the cycles between carry the
// previous list forward; a healthy odd cycle after a down one has nothing to carry.
TEST(PollWorker, HistoryOnEveryOtherCycle) {
  kxtest::TestServer srv(kxtest::TestServerOptions{.settings = {{"health.status", "503"}}});
  kxtest::WindowEnv env(srv.port());
  srv.set_reply("performance-history", R"([{"ts": "a", "cpu_percent": 1, "memory_percent": 2}])");
  ServerManagerWindow w({.start_minimized = true});

  ASSERT_TRUE(kxtest::wait_first_snapshot(w));
  SnapPtr s = kxtest::stored_snapshot(w);  // cycle 0: unhealthy
  EXPECT_EQ(s->health_ok, false);
  EXPECT_EQ(s->health, srv.url("/health") + ": HTTP 503");
  EXPECT_TRUE(s->hist && s->hist->empty());
  EXPECT_EQ(history_requests(srv), 0);

  srv.clear("health.status");
  s = next_cycle(w, s);  // cycle 1: healthy, odd, nothing to repeat
  EXPECT_EQ(s->health_ok, true);
  EXPECT_EQ(s->health, "HTTP 200");
  EXPECT_EQ(s->health_url, srv.url("/health"));
  ASSERT_TRUE(s->api && !s->api->empty());
  EXPECT_EQ(s->api->front(), (std::pair<std::string, std::string>{"source", "server API"}));
  ASSERT_TRUE(s->info.has_value());
  EXPECT_FALSE(s->info->empty());
  EXPECT_TRUE(s->hist && s->hist->empty());
  EXPECT_EQ(history_requests(srv), 0);

  s = next_cycle(w, s);  // cycle 2: fetched
  EXPECT_EQ(first_ts(s), "a");
  EXPECT_EQ(history_requests(srv), 1);

  srv.set_reply("performance-history", R"([{"ts": "b", "cpu_percent": 1, "memory_percent": 2}])");
  s = next_cycle(w, s);  // cycle 3: carried forward
  EXPECT_EQ(first_ts(s), "a");
  EXPECT_EQ(history_requests(srv), 1);

  s = next_cycle(w, s);  // cycle 4: fetched again
  EXPECT_EQ(first_ts(s), "b");
  EXPECT_EQ(history_requests(srv), 2);
}

TEST(PollWorker, FirstHealthyCycleFetchesHistory) {
  kxtest::TestServer srv;
  kxtest::WindowEnv env(srv.port());
  ServerManagerWindow w({.start_minimized = true});
  ASSERT_TRUE(kxtest::wait_first_snapshot(w));
  const SnapPtr s = kxtest::stored_snapshot(w);
  EXPECT_EQ(s->health_ok, true);
  ASSERT_TRUE(s->hist.has_value());
  EXPECT_EQ(s->hist->size(), 2u);
  EXPECT_EQ(history_requests(srv), 1);
}

TEST(PollWorker, RefreshWakesItAndDetectsTheBackendAgain) {
  kxtest::WindowEnv env;
  ServerManagerWindow w({.start_minimized = true});
  ASSERT_TRUE(kxtest::wait_first_snapshot(w));
  SnapPtr s = kxtest::stored_snapshot(w);
  // Construction and the first cycle each detect once.
  EXPECT_EQ(sc_queries(env), 2);

  // A plain wake runs a cycle without detection.
  s = next_cycle(w, s);
  EXPECT_EQ(sc_queries(env), 2);
  EXPECT_EQ(probe(w)._current_backend().kind, server_backend::BackendKind::PROCESS);

  // The service appears; Refresh detects it in the very next cycle, long before 15 s.
  env.sc.install("KestrixTest", {.state = "STOPPED"});
  const auto t0 = std::chrono::steady_clock::now();
  probe(w)._request_refresh();
  EXPECT_EQ(probe(w).status_var->get(), "Refreshing…");
  const kxtest::WaitBound long_before = kxtest::before_promise(10s, 14s);
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return kxtest::stored_snapshot(w) != s; }, long_before));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, long_before.get());
  EXPECT_EQ(probe(w)._current_backend().kind, server_backend::BackendKind::WINDOWS_SERVICE);
  s = kxtest::stored_snapshot(w);
  EXPECT_EQ(s->status, "Stopped");
  EXPECT_TRUE(kxtest::pump_until(w, [&] { return probe(w).status_var->get().rfind("Updated ", 0) == 0; }));
}

// A restart request makes the freeze check read its settings, which are malformed here.
TEST(PollWorker, AFailingFreezeCheckCostsNothing) {
  kxtest::WindowEnv env;
  env.vars.set("KESTRIX_MGR_AUTO_RESTART", "1");
  kxtest::write_file(env.logs / "hang-dumps" / "RESTART_REQUESTED", "watchdog: main loop stuck");
  env.vars.set("KESTRIX_MGR_FREEZE_FAILS", "three");
  env.vars.set("KESTRIX_MGR_RESTART_COOLDOWN_S", "soon");
  env.vars.set("KESTRIX_MGR_MAX_AUTO_RESTARTS_PER_HOUR", "many");
  ServerManagerWindow w({.start_minimized = true});
  ASSERT_TRUE(kxtest::wait_first_snapshot(w));
  const SnapPtr s = kxtest::stored_snapshot(w);
  EXPECT_FALSE(s->error.has_value());
  EXPECT_FALSE(s->auto_restart.has_value());
  EXPECT_TRUE(s->sys && s->ports && s->log_names && s->hist);
  // The request was taken up, so the check did run into the malformed setting.
  EXPECT_FALSE(std::filesystem::exists(env.logs / "hang-dumps" / "RESTART_REQUESTED"));
}

// The cycle that restarts the server stores what it measures after the restart. The service's
// process is a server on the front door that ignores SIGTERM, so the stand-in's "stop" waits
// about 5 s for it: the server turns healthy during that wait, after the cycle's first probe.
TEST(PollWorker, AutoRestartMeasuresStatusAndHealthAgain) {
  kxtest::WindowEnv env;
  kxtest::TestServer front(
      kxtest::TestServerOptions{.args = {"--ignore-sigterm"}, .settings = {{"health.status", "503"}}});
  env.add_front_door(front.port());
  env.sc.install("KestrixTest", {.state = "START_PENDING", .pid = front.pid(), .command = {"/bin/sleep", "120"}});
  env.vars.set("KESTRIX_MGR_AUTO_RESTART", "1");
  kxtest::write_file(server_backend::restart_request_file(monitor_config::load_monitor_config()),
                     "watchdog: main loop stuck");

  ServerManagerWindow w({.start_minimized = true});
  ASSERT_TRUE(kxtest::pump_until(
      w,
      [&] {
        for (const auto& call : env.sc.calls()) {
          if (call == std::vector<std::string>{"stop", "KestrixTest"}) return true;
        }
        return false;
      },
      20s))
      << "no restart";
  front.clear("health.status");

  ASSERT_TRUE(kxtest::wait_first_snapshot(w, 30s));
  SnapPtr s = kxtest::stored_snapshot(w);
  ASSERT_TRUE(s->auto_restart.has_value());
  EXPECT_TRUE(s->auto_restart->starts_with("hang_watchdog_restart_flag: watchdog: main loop stuck → stop: "))
      << *s->auto_restart;
  // Before the restart the service was "Starting" and the front door answered 503.
  EXPECT_EQ(s->status, "Running");
  EXPECT_EQ(s->health_ok, true);
  EXPECT_EQ(s->health, "HTTP 200");
  EXPECT_EQ(s->health_url, front.url("/health"));
  // Healthy, so the server API was asked; its base is the server's own port, where nothing listens.
  EXPECT_EQ(s->api, (gui::TextMapping{{"api", "unavailable"}}));
  EXPECT_TRUE(kxtest::pump_until(
      w, [&] { return probe(w).status_var->get().ends_with(" — auto-restart: " + *s->auto_restart); }));

  // Nothing to restart in the next cycle: the suffix goes again.
  s = next_cycle(w, s);
  EXPECT_FALSE(s->auto_restart.has_value());
  EXPECT_EQ(s->status, "Running");
  EXPECT_TRUE(kxtest::pump_until(w, [&] {
    const std::string line = probe(w).status_var->get();
    return line.starts_with("Updated " + s->at->hms()) && line.find("auto-restart") == std::string::npos;
  }));
}

TEST(PollWorker, ClosingEndsTheThread) {
  kxtest::WindowEnv env;
  auto w = std::make_unique<ServerManagerWindow>(gui::WindowOptions{.start_minimized = true});
  ASSERT_TRUE(kxtest::wait_first_snapshot(*w));
  ASSERT_EQ(kxtest::threads_named("mgr-poll"), 1);
  const SnapPtr before = kxtest::stored_snapshot(*w);
  w->destroy();
  // The waiting thread wakes, sees the closing and ends without another cycle.
  EXPECT_TRUE(kxtest::no_thread_named("mgr-poll", kxtest::before_promise(10s, 14s)));
  EXPECT_EQ(kxtest::stored_snapshot(*w), before);
}

TEST(PollWorker, HiddenWindowKeepsRendering) {
  kxtest::WindowEnv env;
  int hidden = 0;
  ServerManagerWindow w({.on_close = [&] { ++hidden; }});
  ASSERT_TRUE(kxtest::wait_first_snapshot(w));
  probe(w)._on_close();
  ASSERT_EQ(hidden, 1);
  probe(w)._set_status_bar("hidden");
  SnapPtr s = next_cycle(w, kxtest::stored_snapshot(w));
  EXPECT_TRUE(kxtest::pump_until(w, [&] { return probe(w).status_var->get().rfind("Updated ", 0) == 0; }));
}

}  // namespace

// How tray mode reports outcomes (a balloon, else a warning box for a failure, else a log
// record) and how a tray action reports an operation that raises.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "gui/tray/tray_mode.hpp"
#include "gui/tray_icon/balloons.hpp"
#include "gui/window/text_view_bounds.hpp"
#include "gui/window_support.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/sni_host.hpp"
#include "support/time_scale.hpp"
#include "tray/tray_support.hpp"

namespace {

using namespace std::chrono_literals;

using gui::tray::_notify_tray;

std::shared_ptr<gui::tray_icon::Icon> make_icon() {
  return std::make_shared<gui::tray_icon::Icon>("kx_test", gui::RgbaImage(32, 32), "Test", gui::tray_icon::Menu{});
}

// A case's own folder, the stand-in commands on PATH and a wish that records its boxes and ends
// with `wish_code`.
struct BoxCase {
  explicit BoxCase(const char* wish_code) {
    vars.use_stand_in_commands();
    vars.set("KX_WISH_CODE", wish_code);
  }
  kxtest::TempDir dir;
  kxtest::ScopedEnv vars;
  kxtest::WishRecorder wish{dir.path()};
};

TEST(TrayNotify, BalloonBoxOrRecord) {
  // A command's whole output, such as an "sc start" that printed one 10 MB line, reaches the
  // notification server and the box as a message's worth of it.
  constexpr std::size_t kMessage = gui::detail::MESSAGE_MAX_CHARS;
  const std::string huge(262'000, 'x');
  const std::string huge_shown = std::string(kMessage, 'x') + "… (" + std::to_string(huge.size() - kMessage) +
                                 " characters not shown)";
  struct Case {
    const char* name;
    bool icon;
    bool notifications;  // the host runs a notification server
    bool ok;
    bool wish_works;
    std::string message;
    std::optional<std::string> balloon;  // expected balloon text, or none
    std::optional<std::string> box;      // expected box text, or none
    std::optional<std::string> record;   // expected INFO record, or none
  };
  const Case cases[] = {
      {"posted, ok", true, true, true, true, "done", "done", {}, {}},
      {"posted, failed", true, true, false, true, "done", "Failed: done", {}, {}},
      {"no icon, ok", false, true, true, true, "done", {}, {}, {}},
      {"no icon, failed", false, true, false, true, "done", {}, "done", {}},
      {"not posted, ok", true, false, true, true, "done", {}, {}, {}},
      {"not posted, failed", true, false, false, true, "done", {}, "done", {}},
      {"no box either", true, false, false, false, "done", {}, "done", "INFO gui.tray: Start server: done"},
      {"huge, posted", true, true, true, true, huge, huge_shown, {}, {}},
      {"huge, posted, failed", true, true, false, true, huge, "Failed: " + huge_shown, {}, {}},
      // What no box shows of it is in the log: the whole failure, once.
      {"huge, in the box", false, true, false, true, huge, {}, huge_shown, "INFO gui.tray: Start server: " + huge},
      {"huge, no box either", true, false, false, false, huge, {}, huge_shown, "INFO gui.tray: Start server: " + huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxCase setting(c.wish_works ? "0" : "1");
    kxtest::WishRecorder& wish = setting.wish;
    kxtest::SniHost host(kxtest::SniHostOptions{.notifications = c.notifications});
    kxtest::LogCapture infos;

    _notify_tray(c.icon ? make_icon() : nullptr, "Start server", c.message, c.ok);

    const auto balloons = host.notifications();
    if (c.balloon) {
      ASSERT_EQ(balloons.size(), 1u);
      EXPECT_EQ(balloons[0].title, "Start server");
      EXPECT_TRUE(balloons[0].text == *c.balloon) << balloons[0].text.size() << " bytes";
    } else {
      EXPECT_TRUE(balloons.empty());
    }
    const auto box = wish.last_box();
    EXPECT_EQ(box.has_value(), c.box.has_value());
    if (box && c.box) {
      EXPECT_TRUE(*box == (std::vector<std::string>{*c.box, "Start server", "48"})) << box->at(0).size() << " bytes";
    }
    if (c.record) {
      EXPECT_TRUE(infos.lines() == std::vector<std::string>{*c.record}) << infos.lines().size() << " records";
    } else {
      EXPECT_TRUE(infos.lines().empty());
    }
  }
}

// While a warning box is up, a failure neither waits nor brings up a second box: it joins the
// box, which lists every failure not yet dismissed, newest last and under the newest one's
// title, within a message's bound: the newest a message's worth of it, an earlier one cut short
// to the room left, and the earliest left out. Each one the box cannot show whole is an INFO
// record of it whole, once. Once the box is dismissed, the next failure gets a box of its own.
TEST(TrayNotify, OneBoxHoldsEveryFailureNotYetDismissed) {
  using testing::AllOf;
  using testing::EndsWith;
  using testing::Eq;
  using testing::StartsWith;
  using Failure = std::pair<std::string, std::string>;  // title, message
  const Failure first{"Start server", "first"};
  const Failure busy{"Stop server", "another action is still running"};
  const Failure refused{"Health check", "Failed to connect\nto 127.0.0.1"};
  std::string output;  // a failed start's output of a message's length
  for (int i = 1; output.size() < gui::detail::MESSAGE_MAX_CHARS; ++i)
    output += "line " + std::to_string(i) + " of the service's output\n";
  output.resize(gui::detail::MESSAGE_MAX_CHARS);
  const Failure failed_start{"Start server", output};
  // Three of these fill most of a message, leaving too little to show a part of a fourth.
  std::vector<Failure> checks;
  for (int i = 10; i < 20; ++i) checks.emplace_back("Health check", std::string(584, 'a') + std::to_string(i));
  const Failure huge{"Stop server", std::string(5000, 'x')};
  auto entry = [](const Failure& f) { return f.first + ": " + gui::bounded_message_text(f.second); };
  auto entries = [&](const std::vector<Failure>& fs) {
    std::string out;
    for (const auto& f : fs) out += (out.empty() ? "" : "\n\n") + entry(f);
    return out;
  };
  struct Case {
    const char* name;
    Failure first;
    std::vector<Failure> later;  // each while the box is up, in this order
    testing::Matcher<std::string> box;
    std::vector<Failure> records;
    bool within_bound = true;  // the whole text; a newest of a message's length is shown whole
  };
  const Case cases[] = {
      {"two", first, {busy}, Eq(entries({first, busy})), {}},
      {"three, one of two lines", first, {busy, refused}, Eq(entries({first, busy, refused})), {}},
      {"an earlier one cut short",
       failed_start,
       {refused},
       AllOf(StartsWith("Start server: " + output.substr(0, 1000)),
             EndsWith(" characters not shown)\n\n" + entry(refused))),
       {failed_start}},
      {"more than a message holds",
       first,
       checks,
       Eq("\u2026 (8 earlier failures not shown)\n\n" + entries({checks.begin() + 7, checks.end()})),
       {first, checks[0], checks[1], checks[2], checks[3], checks[4], checks[5], checks[6]}},
      {"a newest as long as a message",
       first,
       {huge},
       Eq("\u2026 (1 earlier failure not shown)\n\n" + entry(huge)),
       {first, huge},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxCase setting("0");
    kxtest::WishRecorder& wish = setting.wish;
    kxtest::TempDir& dir = setting.dir;
    kxtest::HeldBoxes held(dir.path());
    kxtest::LogCapture infos;

    auto shown = std::async(std::launch::async, [&] { _notify_tray(nullptr, c.first.first, c.first.second, false); });
    ASSERT_TRUE(kxtest::wait_until([&] { return wish.boxes_up() == 1; }, 10s));
    for (const auto& [title, message] : c.later) {
      auto call = std::async(std::launch::async, [&] { _notify_tray(nullptr, title, message, false); });
      ASSERT_EQ(call.wait_for(kxtest::scaled(5s)), std::future_status::ready)
          << title << ": the caller waited on the box";
    }
    const std::string caption = c.later.back().first;
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
          const auto box = wish.shown();
          return box && box->second == caption && testing::Matches(c.box)(box->first);
        },
        10s))
        << "the box shows, under " << (wish.shown() ? wish.shown()->second : "") << ":\n"
        << (wish.shown() ? wish.shown()->first : "nothing");
    if (const auto box = wish.shown(); box && c.within_bound) {
      EXPECT_LE(text::to_code_points(box->first).size(), gui::detail::MESSAGE_MAX_CHARS);
    }
    EXPECT_EQ(wish.runs().size(), 1u) << "a second box came up";
    std::vector<std::string> records;  // each whole
    for (const auto& f : c.records) records.push_back("INFO gui.tray: " + f.first + ": " + f.second);
    // Written once the box has said it shows the text that leaves them out.
    EXPECT_TRUE(kxtest::wait_until([&] { return infos.lines() == records; }, kxtest::scaled(10s)))
        << infos.lines().size() << " records";
    EXPECT_EQ(shown.wait_for(0s), std::future_status::timeout) << "the first caller waits for its box";

    held.dismiss();
    ASSERT_EQ(shown.wait_for(kxtest::scaled(10s)), std::future_status::ready);
    EXPECT_EQ(infos.lines(), records) << "a failure the box showed whole is no record";
    _notify_tray(nullptr, "Restart server", "after", false);
    EXPECT_EQ(wish.runs().size(), 2u);
    EXPECT_EQ(wish.last_box(), (std::vector<std::string>{"after", "Restart server", "48"}));
  }
}

// The box says which text it shows and what of it it left out to fit its screen (the stand-in
// says what KX_WISH_FIT tells it). A failure whose lines it left out, or cut, is recorded whole,
// once, however many texts left it out; a text the box never showed (a toolkit that cannot fit
// one says it shows none after its first) is no record: its failures get the next box.
TEST(TrayNotify, WhatTheBoxLeavesOutIsRecordedOnce) {
  using Failure = std::pair<std::string, std::string>;  // title, message
  const Failure first{"Start server", "first"};
  // Lines of the box's last text: 0 first, 2 busy, 4 refused, 6 timed_out, blank ones between.
  const Failure busy{"Stop server", "another action is still running"};
  const Failure refused{"Health check", "http://127.0.0.1:8787/health: Connection refused"};
  const Failure timed_out{"Health check", "http://127.0.0.1:8787/health: Operation timed out"};
  auto entry = [](const Failure& f) { return f.first + ": " + f.second; };
  struct Case {
    const char* name;
    const char* fit;  // KX_WISH_FIT
    std::vector<Failure> records;
    std::optional<std::string> next_box;  // the text of the box that comes up once this one is dismissed
  };
  const Case cases[] = {
      {"lines after the first left out", "1 4 0", {busy, refused}, {}},
      {"the first lines left out and the next one cut", "0 2 5", {first, busy}, {}},
      {"no newer text shown", "silent", {}, entry(busy) + "\n\n" + entry(refused) + "\n\n" + entry(timed_out)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxCase setting("0");
    setting.vars.set("KX_WISH_FIT", c.fit);
    kxtest::WishRecorder& wish = setting.wish;
    kxtest::HeldBoxes held(setting.dir.path());
    kxtest::LogCapture infos;
    std::vector<std::string> records;
    for (const auto& f : c.records) records.push_back("INFO gui.tray: " + entry(f));

    auto shown = std::async(std::launch::async, [&] { _notify_tray(nullptr, first.first, first.second, false); });
    ASSERT_TRUE(kxtest::wait_until([&] { return wish.boxes_up() == 1; }, kxtest::scaled(10s)));
    for (const auto& f : {busy, refused, timed_out}) _notify_tray(nullptr, f.first, f.second, false);
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
          const auto box = wish.shown();
          return box && box->first.ends_with(entry(timed_out)) && infos.lines() == records;
        },
        kxtest::scaled(10s)))
        << infos.lines().size() << " records";

    held.dismiss();
    ASSERT_EQ(shown.wait_for(kxtest::scaled(10s)), std::future_status::ready);
    EXPECT_EQ(infos.lines(), records);
    if (c.next_box) {
      EXPECT_EQ(wish.runs().size(), 2u);
      EXPECT_EQ(wish.last_box(), (std::vector<std::string>{*c.next_box, "Health check", "48"}));
    } else {
      EXPECT_EQ(wish.runs().size(), 1u) << "a second box came up";
    }
  }
}

// An operation that raises is reported like a failed one, and the lock is free again.
TEST(TrayActions, OperationThatRaisesIsAFailureAndFreesTheLock) {
  kxtest::WindowEnv env;
  kxtest::WishRecorder wish(env.dir.path());
  auto mode = std::make_shared<gui::tray::TrayMode>(monitor_config::load_monitor_config(), true);
  mode->backend_holder.store(
      std::make_shared<const server_backend::ServerBackend>(server_backend::detect_backend(mode->cfg)));

  mode->_run_action("Restart server", [](const server_backend::ServerBackend&) -> server_backend::ActionResult {
    throw std::runtime_error("the restart blew up");
  });
  // No icon: the failure comes as the warning box.
  ASSERT_TRUE(kxtest::wait_until([&] { return wish.last_box().has_value(); }, 20s));
  EXPECT_EQ(*wish.last_box(), (std::vector<std::string>{"the restart blew up", "Restart server", "48"}));
  EXPECT_TRUE(mode->status_cache.load()->starts_with("Kestrix — Stopped (direct) / health ")) << "recomputed";
  ASSERT_TRUE(mode->action_busy.try_acquire()) << "the next action can start";
  mode->action_busy.release();
}

TEST(TrayActions, BusyLockRefusesWithoutAThread) {
  kxtest::WindowEnv env;
  kxtest::WishRecorder wish(env.dir.path());
  auto mode = std::make_shared<gui::tray::TrayMode>(monitor_config::load_monitor_config(), true);
  ASSERT_TRUE(mode->action_busy.try_acquire());
  bool ran = false;
  mode->_run_action("Stop server", [&](const server_backend::ServerBackend&) {
    ran = true;
    return server_backend::ActionResult{true, ""};
  });
  // Reported on the calling thread, before _run_action returns.
  EXPECT_EQ(wish.last_box(), (std::vector<std::string>{"another action is still running", "Stop server", "48"}));
  EXPECT_EQ(kxtest::threads_named("tray-stop serve"), 0);
  EXPECT_FALSE(ran);
}

// A busy refusal chosen from the menu while the notification server never answers, or is not
// there at all: the menu keeps answering, and the box comes once the balloon has failed.
TEST(TrayActions, BusyRefusalNeverHoldsTheMenu) {
  struct Case {
    const char* name;
    kxtest::SniHostOptions host;
  };
  const Case cases[] = {
      {"silent notification server", {.notifications_silent = true}},
      {"no notification server", {.notifications = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::WindowEnv env;
    kxtest::WishRecorder wish(env.dir.path());
    kxtest::SniHost host(c.host);
    kxtest::RunningTrayMode tray("kx_busy");
    const auto& mode = tray.mode;
    ASSERT_TRUE(kxtest::wait_until([&] { return !host.items().empty(); }, 10s));
    ASSERT_TRUE(mode->action_busy.try_acquire());
    ASSERT_TRUE(host.click_label("Stop service"));
    // Each read gives up after 3 s, less than the balloon's wait on a silent server.
    for (int i = 0; i < 3; ++i) {
      auto menu = host.menu();
      ASSERT_TRUE(menu) << "the menu answers while the balloon waits";
      EXPECT_EQ(menu->size(), 14u);
    }
    EXPECT_TRUE(kxtest::wait_until([&] { return wish.last_box().has_value(); }, 15s));
    EXPECT_EQ(wish.last_box(), (std::vector<std::string>{"another action is still running", "Stop server", "48"}));
    EXPECT_TRUE(host.notifications().empty());
    mode->action_busy.release();
  }
}

// A burst of clicks with no notification server: "Check /health" runs one check at a time with
// one more queued, busy refusals share the one box, and the menu keeps answering.
TEST(TrayActions, ClickBurstKeepsOneBoxAndFewThreads) {
  kxtest::WindowEnv env;
  kxtest::WishRecorder wish(env.dir.path());
  kxtest::HeldBoxes held(env.dir.path());
  kxtest::SniHost host({.notifications = false});
  kxtest::LogCapture infos;
  kxtest::RunningTrayMode tray("kx_burst");
  const auto& mode = tray.mode;
  ASSERT_TRUE(kxtest::wait_until([&] { return !host.items().empty(); }, 10s));
  const int threads_before = kxtest::thread_count();
  ASSERT_TRUE(mode->action_busy.try_acquire());  // every "Stop service" is a busy refusal

  int most_boxes = 0;
  int most_threads = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(host.click_label("Check /health")) << "click " << i;
    if (i % 300 == 0) {
      ASSERT_TRUE(host.click_label("Stop service"));
    }
    if (i % 50 == 0) {
      most_boxes = std::max(most_boxes, wish.boxes_up());
      most_threads = std::max(most_threads, kxtest::thread_count());
    }
  }
  const auto menu = host.menu();
  ASSERT_TRUE(menu) << "the menu answers after the burst";
  EXPECT_EQ(menu->size(), 14u);
  // The refusals all reach the box once their balloons have failed: its list, or the log for
  // those the box no longer holds.
  const std::string refusal = "Stop server: another action is still running";
  const auto refusals_reported = [&] {
    int n = 0;
    const auto box = wish.shown();
    for (std::size_t at = 0; box && (at = box->first.find(refusal, at)) != std::string::npos; at += refusal.size()) ++n;
    if (box && box->first == "another action is still running") ++n;
    for (const auto& line : infos.lines()) n += line == "INFO gui.tray: " + refusal ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(kxtest::wait_until([&] { return refusals_reported() >= 4; }, 20s)) << refusals_reported();
  most_boxes = std::max(most_boxes, wish.boxes_up());
  most_threads = std::max(most_threads, kxtest::thread_count());
  EXPECT_LE(most_boxes, 1);
  EXPECT_EQ(wish.runs().size(), 1u);
  EXPECT_LE(kxtest::threads_named("tray-health"), 1);
  EXPECT_LE(most_threads - threads_before, 4);

  // Once the box is dismissed, the one queued check runs, and the threads go.
  held.dismiss();
  EXPECT_TRUE(kxtest::no_thread_named("tray-health", 20s));
  EXPECT_TRUE(kxtest::no_thread_named("tray-box", 20s));
  EXPECT_LE(wish.runs().size(), 2u);
  mode->action_busy.release();
}

// A notification server that owns its name and never answers, and a thousand busy refusals
// before a health check: the check's outcome is reported (in the refusals' box, as no balloon
// gets through) within a few seconds, not behind their balloons, and the server is asked what it
// can do once, not once a balloon. The balloons go out one at a time, each given up after its
// time-out, so how many the server saw follows how long the refusals took, which on a slow
// machine is a minute or more.
TEST(TrayActions, CheckAfterManyRefusalsIsReportedPromptlyDespiteASilentNotificationServer) {
  kxtest::WindowEnv env;
  kxtest::WishRecorder wish(env.dir.path());
  kxtest::HeldBoxes held(env.dir.path());
  std::optional<kxtest::SniHost> host(std::in_place, kxtest::SniHostOptions{.notifications_silent = true});
  {
    kxtest::LogCapture infos;
    kxtest::RunningTrayMode tray("kx_silent");
    const auto& mode = tray.mode;
    ASSERT_TRUE(kxtest::wait_until([&] { return !host->items().empty(); }, 10s));
    ASSERT_TRUE(mode->action_busy.try_acquire());
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(host->click_label("Stop service")) << "click " << i;
    ASSERT_TRUE(host->click_label("Check /health"));
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
          // In the box's list, or in the log once later refusals have taken its place there.
          const auto box = wish.shown();
          return (box &&
                  (box->second == "Health check" || box->first.find("\n\nHealth check: ") != std::string::npos)) ||
                 infos.has_prefix("INFO gui.tray: Health check: ");
        },
        20s))
        << "the check's outcome waits behind the refusals' balloons";
    EXPECT_TRUE(kxtest::no_thread_named("tray-health", 5s));
    EXPECT_EQ(host->notify_calls("GetCapabilities"), 1);
    const int notifies = host->notify_calls("Notify");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // One Notify at a time, each after the one before has timed out (the first after
    // GetCapabilities has): at most one a time-out gone by.
    EXPECT_LE(notifies, elapsed / gui::tray_icon::detail::NOTIFY_TIMEOUT + 1)
        << "in " << std::chrono::duration<double>(elapsed).count() << " s";
    EXPECT_EQ(wish.runs().size(), 1u) << "the refusals and the check share one box";
    mode->action_busy.release();
  }
  // What is still queued fails at once without the bus, and the box goes, before the boxes'
  // stand-in and its folder do.
  host.reset();
  EXPECT_TRUE(kxtest::no_thread_named("tray-balloons", 20s));
  held.dismiss();
  EXPECT_TRUE(kxtest::no_thread_named("tray-box", 20s));
}

}  // namespace

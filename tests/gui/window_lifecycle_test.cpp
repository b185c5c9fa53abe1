// Building, showing, hiding, closing and destroying the window; the hand-over to the UI thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gui/window_support.hpp"
#include "support/own_process.hpp"
#include "support/stepped_clock.hpp"
#include "support/x_display.hpp"

namespace {

using namespace std::chrono_literals;

using gui::ServerManagerWindow;

std::string wm_state(ServerManagerWindow& w) { return probe(w).root.call({"wm", "state", "."}).str(); }

class WindowLifecycle : public ::testing::Test {
 protected:
  kxtest::WindowEnv env;
};

TEST_F(WindowLifecycle, HiddenStartStaysHiddenUntilShown) {
  // The input focus is one for the whole X server: on the display other tests share, any of
  // their windows may take it from this one.
  kxtest::PrivateDisplay display;
  ServerManagerWindow w({.start_minimized = true});
  kxtest::pump_for(w, 100ms);
  EXPECT_EQ(wm_state(w), "withdrawn");
  EXPECT_EQ(probe(w).root.call({"winfo", "ismapped", "."}).str(), "0");

  // (Staying on top is up to a window manager, which this X server has none of.)
  w.show();
  EXPECT_TRUE(kxtest::pump_until(w, [&] { return probe(w).root.call({"winfo", "ismapped", "."}).str() == "1"; }));
  EXPECT_EQ(wm_state(w), "normal");
  EXPECT_TRUE(kxtest::pump_until(
      w, [&] { return probe(w).root.call({"focus"}).str() == "."; }, 3s));
}

TEST_F(WindowLifecycle, ShownStartIsMappedByTheLoop) {
  ServerManagerWindow w;
  EXPECT_TRUE(kxtest::pump_until(w, [&] { return probe(w).root.call({"winfo", "ismapped", "."}).str() == "1"; }));
  // 980x680, or more where this platform's widgets ask for more.
  const int width = std::max(980, probe(w).root.call({"winfo", "reqwidth", "."}).to_int());
  const int height = std::max(680, probe(w).root.call({"winfo", "reqheight", "."}).to_int());
  const std::string geometry = probe(w).root.call({"winfo", "geometry", "."}).str();
  EXPECT_EQ(geometry.substr(0, geometry.find('+')), std::to_string(width) + "x" + std::to_string(height));
}

TEST_F(WindowLifecycle, ClosingAloneEndsRun) {
  ServerManagerWindow w;
  probe(w).root.after(300, [&] {
    probe(w).root.call({"wm", "protocol", ".", "WM_DELETE_WINDOW"});
    probe(w)._on_close();
  });
  probe(w).root.after(15000, [&] {
    ADD_FAILURE() << "run() did not return";
    probe(w).root.destroy_root();
  });
  w.run();
  EXPECT_FALSE(probe(w).root.root_exists());
  EXPECT_TRUE(probe(w)._closing.is_set());
  // Woken, the poll thread ends at once rather than after its 15 s wait.
  EXPECT_TRUE(kxtest::no_thread_named("mgr-poll", kxtest::before_promise(8s, 14s)));
}

TEST_F(WindowLifecycle, CloseButtonIsTheCloseHandler) {
  ServerManagerWindow w({.start_minimized = true});
  const std::string handler = probe(w).root.call({"wm", "protocol", ".", "WM_DELETE_WINDOW"}).str();
  ASSERT_FALSE(handler.empty());
  probe(w).root.call({"eval", handler});
  EXPECT_FALSE(probe(w).root.root_exists());
  EXPECT_TRUE(probe(w)._closing.is_set());
}

TEST_F(WindowLifecycle, ClosingInTrayModeHidesAndCallsBack) {
  int calls = 0;
  ServerManagerWindow w({.on_close = [&] { ++calls; }});
  kxtest::pump_until(w, [&] { return probe(w).root.call({"winfo", "ismapped", "."}).str() == "1"; });
  probe(w)._schedule_log_tail();
  ASSERT_TRUE(probe(w)._log_tail_job.has_value());

  probe(w)._on_close();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(probe(w).root.root_exists());
  EXPECT_EQ(wm_state(w), "withdrawn");
  EXPECT_FALSE(probe(w)._closing.is_set());
  EXPECT_FALSE(probe(w)._log_tail_job.has_value());

  // Hand-overs still run while hidden.
  bool ran = false;
  probe(w)._ui([&] { ran = true; });
  EXPECT_TRUE(kxtest::pump_until(w, [&] { return ran; }));

  // Shown again, the live tail stays suspended although the box is still ticked...
  w.show();
  kxtest::pump_for(w, 50ms);
  EXPECT_TRUE(probe(w)._live_tail->get());
  EXPECT_FALSE(probe(w)._log_tail_job.has_value());
  // ...until it is switched off and on.
  probe(w).root.call({probe(w)._tab_logs + ".bar.live", "invoke"});
  EXPECT_FALSE(probe(w)._live_tail->get());
  EXPECT_FALSE(probe(w)._log_tail_job.has_value());
  probe(w).root.call({probe(w)._tab_logs + ".bar.live", "invoke"});
  EXPECT_TRUE(probe(w)._live_tail->get());
  EXPECT_TRUE(probe(w)._log_tail_job.has_value());
}

TEST_F(WindowLifecycle, HandOversAfterDestroyAreDropped) {
  ServerManagerWindow w({.start_minimized = true});
  std::atomic<int> ran{0};
  probe(w)._ui([&] { ++ran; });
  kxtest::pump_until(w, [&] { return ran == 1; });
  ASSERT_EQ(ran, 1);

  w.destroy();
  EXPECT_TRUE(probe(w)._closing.is_set());
  // From a worker, as the window's threads hand over.
  std::thread([&] { probe(w)._ui([&] { ++ran; }); }).join();
  probe(w)._ui([&] { ++ran; });
  probe(w).root.update();
  EXPECT_EQ(ran, 1);
  w.destroy();  // a second destroy does nothing
  EXPECT_FALSE(probe(w).root.root_exists());
}

TEST_F(WindowLifecycle, HandOversRunInOrderOnTheUiThread) {
  ServerManagerWindow w({.start_minimized = true});
  const auto ui = std::this_thread::get_id();
  std::vector<int> seen;
  bool off_thread = false;
  std::thread([&] {
    for (int i = 0; i < 200; ++i) {
      probe(w)._ui([&, i] {
        off_thread = off_thread || std::this_thread::get_id() != ui;
        seen.push_back(i);
      });
    }
  }).join();
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return seen.size() == 200; }));
  EXPECT_FALSE(off_thread);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(WindowLifecycle, IconFileTheWindowManagerRefusesIsIgnored) {
  kxtest::write_file(env.install / "kestrix.ico", "not an icon");
  ServerManagerWindow w({.start_minimized = true});
  EXPECT_TRUE(probe(w).root.root_exists());
  EXPECT_EQ(probe(w).status_var->get(), "Ready");
}

TEST_F(WindowLifecycle, WorkerThreadsAreNamedAndWaitedFor) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    ServerManagerWindow w({.start_minimized = true});
    EXPECT_TRUE(kxtest::pump_until(w, [] { return kxtest::threads_named("mgr-poll") == 1; }));
    probe(w)._start_thread("mgr-a-rather-long-name", [&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      finished = true;
    });
    EXPECT_TRUE(kxtest::pump_until(w, [] { return kxtest::threads_named("mgr-a-rather-lo") == 1; }));
    std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      release = true;
    }).detach();
    w.destroy();
  }
  // The window's end waited for its worker, which uses it.
  EXPECT_TRUE(finished);
}

TEST_F(WindowLifecycle, ExceptionInAWorkerEndsOnlyThatWorker) {
  ServerManagerWindow w({.start_minimized = true});
  std::atomic<bool> after{false};
  probe(w)._start_thread("mgr-throws", [] { throw std::runtime_error("worker failed"); });
  probe(w)._start_thread("mgr-fine", [&] { after = true; });
  EXPECT_TRUE(kxtest::pump_until(w, [&] { return after.load(); }));
  EXPECT_TRUE(probe(w).root.root_exists());
}

// Every `wm` command the window runs, as Tcl's execution trace hands it over: staying on top is
// up to a window manager, which this X server has none of, so "-topmost" never reads back.
struct WmCalls {
  explicit WmCalls(gui::tk::Interp& tk)
      : tk(tk), spy(tk.command([this](const std::vector<std::string>& a) { calls.push_back(a.at(0)); })) {
    tk.call({"trace", "add", "execution", "wm", "enter", spy.script()});
  }
  ~WmCalls() {
    try {
      tk.call({"trace", "remove", "execution", "wm", "enter", spy.script()});
    } catch (const gui::tk::TclError&) {
    }
  }
  bool saw(const std::string& command) const { return std::find(calls.begin(), calls.end(), command) != calls.end(); }

  gui::tk::Interp& tk;
  gui::tk::Command spy;
  std::vector<std::string> calls;
};

// The window's timers under a step of the wall clock back by an hour: each still does its work
// within two of the live tail's intervals (2 s each) after the step.
struct StepCase {
  const char* name;
  // Sets the timer going, before the step.
  std::function<void(ServerManagerWindow&)> start;
  // Right after the step.
  std::function<void(const std::filesystem::path& log)> after_step;
  // What the timer has done once it ran after the step.
  std::function<bool(ServerManagerWindow&, const WmCalls&)> done;
};

std::string log_view(ServerManagerWindow& w) { return kxtest::text_of(w, probe(w).log_text); }

const StepCase kStepCases[] = {
    {"live_tail_shows_new_lines",
     [](ServerManagerWindow& w) {
       probe(w)._reset_log_tail();
       probe(w)._schedule_log_tail();
       ASSERT_TRUE(kxtest::pump_until(w, [&] {
         return log_view(w) == "before the step\n" && !probe(w)._log_read_running && !probe(w)._log_read_pending;
       }));
       ASSERT_TRUE(probe(w)._log_tail_job.has_value());
     },
     [](const std::filesystem::path& log) { std::ofstream(log, std::ios::app) << "after the step\n"; },
     [](ServerManagerWindow& w, const WmCalls&) { return log_view(w) == "before the step\nafter the step\n"; }},
    {"show_stays_on_top_no_longer", [](ServerManagerWindow& w) { w.show(); }, [](const std::filesystem::path&) {},
     [](ServerManagerWindow&, const WmCalls& wm) { return wm.saw("wm attributes . -topmost 0"); }},
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class WindowTimersUnderAClockStep : public testing::TestWithParam<StepCase> {};

TEST_P(WindowTimersUnderAClockStep, StillRunWithinTwoTailIntervals) {
  if (kxtest::rerun_with_a_steppable_clock()) return;
  const StepCase& c = GetParam();
  kxtest::WindowEnv env;
  const std::filesystem::path log = env.logs / "kestrix.log";
  kxtest::write_file(log, "before the step\n");  // the LOGS tab chooses among the files there when built
  ServerManagerWindow w({.start_minimized = true});
  const WmCalls wm(probe(w).root);
  ASSERT_NO_FATAL_FAILURE(c.start(w));
  ASSERT_TRUE(kxtest::step_wall_clock(-std::chrono::hours(1)));
  c.after_step(log);
  EXPECT_TRUE(kxtest::pump_until(
      w, [&] { return c.done(w, wm); }, 4s));
}

INSTANTIATE_TEST_SUITE_P(Timers, WindowTimersUnderAClockStep, testing::ValuesIn(kStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without administrative rights the toolbar says so at its right end and the SERVICE report
// answers False. Run as an unprivileged user, in a process of its own, when we are root.
TEST(WindowElevation, NotElevatedShowsTheLabel) {
  if (kxtest::rerun_in_own_process(kxtest::As::nobody)) return;
  kxtest::WindowEnv env;
  ServerManagerWindow w({.start_minimized = true});
  const auto bar = probe(w).root.call({"winfo", "children", ".toolbar"}).to_strings();
  ASSERT_EQ(bar.size(), 4u);
  EXPECT_EQ(probe(w).root.call({bar[3], "cget", "-text"}).str(),
            "Not elevated — service control will prompt for admin (UAC)");
  EXPECT_EQ(probe(w).root.call({"winfo", "class", bar[3]}).str(), "TLabel");
  const auto info = probe(w).root.call({"pack", "info", bar[3]}).to_strings();
  EXPECT_NE(std::find(info.begin(), info.end(), "right"), info.end());
  probe(w)._render_service(gui::Snapshot{});
  EXPECT_NE(kxtest::text_of(w, probe(w).service_text).find("Elevated:         False\n"), std::string::npos);
}

}  // namespace

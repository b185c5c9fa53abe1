// C++ callbacks as Tcl commands, failure reports, timers and variables.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/tk/tk.hpp"
#include "gui/tk_support.hpp"
#include "support/stepped_clock.hpp"

using gui::tk::Command;
using gui::tk::Interp;
using gui::tk::Obj;
using gui::tk::TclError;
using Args = std::vector<std::string>;

namespace {

TEST(TkCommand, HandlerGetsEachWordAsOneArgument) {
  Interp interp;
  std::vector<Args> calls;
  Command cmd = interp.command([&](const Args& a) { calls.push_back(a); });
  // A call with no extra words reaches the handler with an empty vector.
  interp.call({cmd.name()});
  // Words go to the handler as given: brackets, braces, a dollar sign and an empty string are
  // neither substituted nor dropped, and each stays one argument.
  interp.call({cmd.name(), "a b", "[exit 3]", "{", "$x", ""});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].empty());
  EXPECT_EQ(calls[1], (Args{"a b", "[exit 3]", "{", "$x", ""}));
}

TEST(TkCommand, HandlerFailureReachesADirectCaller) {
  Interp interp;
  std::vector<std::string> reports;
  interp.set_error_sink([&](const std::string& r) { reports.push_back(r); });
  // A C++ exception thrown in the handler must come out of interp.call as a TclError with the same
  // message.
  Command cmd = interp.command([] { throw std::runtime_error("no such log file"); });
  try {
    interp.call({cmd.name()});
    FAIL() << "no error";
  } catch (const TclError& e) {
    EXPECT_STREQ(e.what(), "no such log file");
  }
  // Processing pending events here gives a deferred report the chance to reach the sink; the sink
  // must stay empty, since the direct caller took the error.
  interp.update();
  EXPECT_TRUE(reports.empty()) << "a caller was there to take the error";
}

TEST(TkCommand, WidgetCommandOptionRunsHandler) {
  Interp interp;
  int pressed = 0;
  Command cmd = interp.command([&] { ++pressed; });
  // cmd.script() is the text a widget option needs to run the handler; each invoke runs it once.
  interp.call({"ttk::button", ".b", "-text", "Go", "-command", cmd.script()});
  interp.call({".b", "invoke"});
  interp.call({".b", "invoke"});
  EXPECT_EQ(pressed, 2);
}

TEST(TkCommand, BindPassesEventFieldsAsSeparateWords) {
  Interp interp;
  std::vector<Args> calls;
  interp.update();  // events go only to windows that are mapped
  Command cmd = interp.command([&](const Args& a) { calls.push_back(a); });
  // The %-fields in the script become separate words, so each event's data arrives as one argument
  // however it is written.
  interp.call({"bind", ".", "<<KxPing>>", cmd.script({"%W", "%d"})});
  interp.call({"bind", ".", "<Configure>", cmd.script({"%W", "%w", "%h"})});

  // Payloads include Tcl syntax, a line feed and a literal "%W", which must arrive as is and not
  // be substituted a second time.
  const std::vector<std::string> payloads = {"plain", "[exit 3]",    "two words", "{", "} {",
                                             "$::x",  "back\\slash", "a\nb",      "%W"};
  for (const auto& p : payloads) {
    interp.call({"event", "generate", ".", "<<KxPing>>", "-data", p});
  }
  // The window's size fields come back as strings: width 321 and height 123 arrive as "321" and
  // "123".
  interp.call({"event", "generate", ".", "<Configure>", "-width", 321, "-height", 123});

  ASSERT_EQ(calls.size(), payloads.size() + 1);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(calls[i], (Args{".", payloads[i]}));
  }
  EXPECT_EQ(calls.back(), (Args{".", "321", "123"}));
}

TEST(TkCommand, DeletedWithItsHandleAndSafeToDeleteWhileRunning) {
  Interp interp;
  std::string name;
  {
    Command cmd = interp.command([] {});
    name = cmd.name();
    EXPECT_EQ(interp.call({"info", "commands", name}).str(), name);
  }
  // Once the Command handle is destroyed, the Tcl command is gone: "info commands" finds nothing
  // and calling the name throws.
  EXPECT_EQ(interp.call({"info", "commands", name}).str(), "");
  EXPECT_THROW(interp.call({name}), TclError);

  // A one-shot handler that drops its own command and then keeps using its captures.
  Command self;
  auto seen = std::make_shared<std::string>();
  // The handler captures the handle by reference and resets it while it runs; seen is captured by
  // value and is written after the reset, checking that the handler's captures are still usable.
  self = interp.command([&self, seen](const Args& a) {
    self.reset();
    *seen = a.at(0);
  });
  const std::string self_name = self.name();
  interp.call({self_name, "after reset"});
  EXPECT_EQ(*seen, "after reset");
  // After the reset the handle tests false and the command name is no longer defined.
  EXPECT_FALSE(self);
  EXPECT_EQ(interp.call({"info", "commands", self_name}).str(), "");
}

TEST(TkCommand, HandlesOutliveTheirInterpreter) {
  auto interp = std::make_unique<Interp>();
  Command cmd = interp->command([] {});
  gui::tk::StringVar var(*interp, "x");
  // With the interpreter destroyed first, reading the variable throws TclError instead of touching
  // freed state.
  interp.reset();
  EXPECT_THROW(var.get(), TclError);
  cmd.reset();  // and the destructors of both after this: nothing to touch, no crash
}

// --- failure reports -------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  // Arranges for `fail` to run from the event loop, the way that kind of handler is reached.
  std::function<void(Interp&, std::vector<Command>&, std::function<void()> fail)> arm;
  std::function<void()> fail;
  // Checked as a substring of the one report the sink receives.
  const char* expected;  // part of the report
};

void throw_runtime() { throw std::runtime_error("disk on fire"); }
void throw_int() { throw 42; }

// The cases reach a failure through a posted call, a C++ timer, a bound virtual event and a Tcl
// "after" script; the last has no fail function, and the test then supplies one that calls an
// unknown command.
const FailureCase kFailureCases[] = {
    {"posted_std_exception", [](Interp& i, auto&, auto fail) { i.post(fail); }, throw_runtime, "disk on fire"},
    {"posted_unknown_exception", [](Interp& i, auto&, auto fail) { i.post(fail); }, throw_int, "unknown C++ exception"},
    {"timer_std_exception", [](Interp& i, auto&, auto fail) { i.after(1, fail); }, throw_runtime, "disk on fire"},
    {"bind_handler_std_exception",
     [](Interp& i, auto& cmds, auto fail) {
       i.update();  // events go only to windows that are mapped
       cmds.push_back(i.command(fail));
       i.call({"bind", ".", "<<KxBoom>>", cmds.back().script()});
       // The event is generated from a posted call so that the bound handler runs from the event
       // loop, not under arm's own call.
       i.post([&i] { i.call({"event", "generate", ".", "<<KxBoom>>"}); });
     },
     throw_runtime, "disk on fire"},
    {"tcl_after_handler_tcl_error",
     [](Interp& i, auto& cmds, auto fail) {
       cmds.push_back(i.command(fail));
       i.call({"after", 0, cmds.back().script()});
     },
     nullptr, "invalid command name \"kx_no_such_command\""},
};

// Makes gtest print a case by its name instead of its raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TkFailureReport : public testing::TestWithParam<FailureCase> {};

TEST_P(TkFailureReport, IsReportedAndTheLoopGoesOn) {
  const FailureCase& c = GetParam();
  Interp interp;
  std::vector<std::string> reports;
  interp.set_error_sink([&](const std::string& r) { reports.push_back(r); });
  std::vector<Command> cmds;
  // A null fail stands for the Tcl-error case: calling an undefined command makes the failure a
  // TclError rather than a C++ exception.
  auto fail = c.fail ? std::function<void()>(c.fail)
                     : std::function<void()>([&interp] { interp.call({"kx_no_such_command"}); });
  c.arm(interp, cmds, fail);
  // A later timer must still run, and only then end the loop. It waits for the report rather
  // than trusting a fixed delay, which a slow (sanitizer) build can outlast.
  bool later_ran = false;
  // Checks again every 10 ms until a report has arrived, then records that a later timer still ran
  // and destroys the root window, which ends run_loop.
  std::function<void()> finish = [&] {
    if (reports.empty()) {
      interp.after(10, finish);
      return;
    }
    later_ran = true;
    interp.destroy_root();
  };
  interp.after(50, finish);
  kxtest::run_loop(interp);
  EXPECT_TRUE(later_ran);
  // Exactly one report: the failure is reported once, not also rethrown or reported a second time.
  ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(reports);
  EXPECT_NE(reports[0].find(c.expected), std::string::npos) << reports[0];
}

// Each instantiated test is named after its case, e.g.
// Cases/TkFailureReport.IsReportedAndTheLoopGoesOn/timer_std_exception.
INSTANTIATE_TEST_SUITE_P(Cases, TkFailureReport, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TkFailureReportDefault, GoesToStandardErrorWithoutADialog) {
  Interp interp;
  // With no error sink installed, the report is expected on standard error, which is captured
  // here.
  testing::internal::CaptureStderr();
  interp.post([] { throw std::runtime_error("nobody caught me"); });
  // Posts run in order: once this one ran, the failure was reported.
  bool reported = false;
  interp.post([&] { reported = true; });
  bool dialog = true;
  // After the report, wait 50 ms more, then count the children of "."; any child would be a window
  // opened for the report.
  std::function<void()> finish = [&] {
    if (!reported) {
      interp.after(10, finish);
      return;
    }
    interp.after(50, [&] {
      // Tk's own handler would have opened a dialog window for the report by now.
      dialog = interp.call({"winfo", "children", "."}).str() != "";
      interp.destroy_root();
    });
  };
  interp.after(50, finish);
  kxtest::run_loop(interp);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Exception in Tk callback"), std::string::npos) << err;
  EXPECT_NE(err.find("nobody caught me"), std::string::npos) << err;
  EXPECT_FALSE(dialog);
}

// --- timers ----------------------------------------------------------------------------------

TEST(TkTimer, FireInTimeOrderAndCancelledOnesNever) {
  Interp interp;
  std::vector<std::string> fired;
  // Made out of order: the delays 10, 30 and 60 fire in time order; 20 is cancelled before the
  // loop starts and 80 by the handler at 30.
  interp.after(60, [&] { fired.push_back("60"); });
  interp.after(10, [&] { fired.push_back("10"); });
  const auto cancelled_early = interp.after(20, [&] { fired.push_back("20"); });
  const auto cancelled_by_handler = interp.after(80, [&] { fired.push_back("80"); });
  interp.after(30, [&, cancelled_by_handler] {
    fired.push_back("30");
    EXPECT_TRUE(interp.cancel(cancelled_by_handler));
  });
  // Ends the loop at 120 ms, after every timer that was not cancelled has fallen due.
  interp.after(120, [&] { interp.destroy_root(); });
  // cancel answers true for a pending timer and false for one already cancelled.
  EXPECT_TRUE(interp.cancel(cancelled_early));
  EXPECT_FALSE(interp.cancel(cancelled_early));

  kxtest::run_loop(interp);
  EXPECT_EQ(fired, (std::vector<std::string>{"10", "30", "60"}));
}

TEST(TkTimer, ManyFireInDueOrderTiesInTheOrderMade) {
  // Making the timers takes time of its own (much of it on a slow machine): each is due within
  // the span of its making plus its delay, and that span is what the order is checked against.
  using Clock = std::chrono::steady_clock;
  struct Made {
    Clock::time_point earliest, latest;  // the bounds of when it falls due
    int delay_ms;
  };
  Interp interp;
  std::vector<int> fired;
  std::vector<Made> made;
  std::vector<gui::tk::TimerId> ids;
  for (int i = 0; i < 300; ++i) {
    // (i * 7) % 10 takes every value 0..9 because 7 and 10 share no factor, so the delays are 0,
    // 5, …, 45 ms, thirty timers each; e.g. i = 3 gives 21 % 10 = 1, so 5 ms.
    const int delay = (i * 7) % 10 * 5;
    const auto before = Clock::now();
    ids.push_back(interp.after(delay, [&fired, i] { fired.push_back(i); }));
    const auto after = Clock::now();
    made.push_back({before + std::chrono::milliseconds(delay), after + std::chrono::milliseconds(delay), delay});
  }
  // Cancels the timers with i divisible by 3, 100 of the 300, so 200 are left to run.
  for (int i = 0; i < 300; i += 3) EXPECT_TRUE(interp.cancel(ids[i]));
  // Two that fall due together: the first cancels the second, which then never runs.
  gui::tk::TimerId second = 0;
  interp.after(60, [&] { EXPECT_TRUE(interp.cancel(second)); });
  // second is assigned after the first timer's lambda captured it by reference, so the id is in
  // place by the time that lambda runs.
  second = interp.after(60, [&] { fired.push_back(-1); });
  interp.after(100, [&] { interp.destroy_root(); });

  kxtest::run_loop(interp);
  std::vector<int> want;
  for (int i = 0; i < 300; ++i) {
    if (i % 3 != 0) want.push_back(i);
  }
  std::vector<int> sorted = fired;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted, want) << "every timer not cancelled runs once, and no other";
  for (std::size_t a = 0; a < fired.size(); ++a) {
    for (std::size_t b = a + 1; b < fired.size(); ++b) {
      const Made& first = made[fired[a]];
      const Made& then = made[fired[b]];
      // A pair is out of order only when the later run's latest due time is before the earlier
      // run's earliest; overlapping bounds pass.
      EXPECT_FALSE(then.latest < first.earliest) << fired[b] << " was due before " << fired[a] << " yet ran after it";
      // Equal delays made one after another must run in the order they were made, which the
      // timer's index shows.
      if (first.delay_ms == then.delay_ms) {
        EXPECT_LT(fired[a], fired[b]) << "the same delay runs in the order made";
      }
    }
  }
}

TEST(TkTimer, CancelAfterFiringAnswersFalse) {
  Interp interp;
  int runs = 0;
  const auto id = interp.after(0, [&] { ++runs; });
  interp.after(20, [&] { interp.destroy_root(); });
  kxtest::run_loop(interp);
  EXPECT_EQ(runs, 1);
  // A timer that has already run can no longer be cancelled, and it ran just once.
  EXPECT_FALSE(interp.cancel(id));
}

// A step of the wall clock either way changes no timer's cadence: each tick waits its whole
// interval by the steady clock, and the ticks go on.
struct ClockStep {
  const char* name;
  std::chrono::seconds by;
};

const ClockStep kClockSteps[] = {
    {"back_an_hour", -std::chrono::hours(1)},
    {"forward_an_hour", std::chrono::hours(1)},
};

void PrintTo(const ClockStep& c, std::ostream* os) { *os << c.name; }

class TkTimerUnderAClockStep : public testing::TestWithParam<ClockStep> {};

TEST_P(TkTimerUnderAClockStep, KeepsItsCadence) {
  // When this returns true, the test body does not run here.
  if (kxtest::rerun_with_a_steppable_clock()) return;
  using Clock = std::chrono::steady_clock;
  constexpr int kIntervalMs = 100;
  // Six ticks 100 ms apart, with the wall clock stepped once while the fourth tick is pending.
  constexpr std::size_t kTicks = 6, kStepAt = 3;
  Interp interp;
  std::vector<Clock::time_point> ticks;
  bool stepped = false;
  std::function<void()> tick = [&] {
    ticks.push_back(Clock::now());
    if (ticks.size() == kTicks) {
      interp.destroy_root();
      return;
    }
    interp.after(kIntervalMs, tick);
    // While the next tick is pending, as a real step finds a timer.
    if (ticks.size() == kStepAt) stepped = kxtest::step_wall_clock(GetParam().by);
  };
  interp.after(kIntervalMs, tick);
  kxtest::run_loop(interp, 30000);

  // The step must really have happened, or the check below would prove nothing about a step.
  ASSERT_TRUE(stepped);
  EXPECT_EQ(ticks.size(), kTicks) << "the ticks stopped at the step";
  // Each gap, measured on the steady clock, must be at least one full interval, whichever way the
  // wall clock moved.
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i] - ticks[i - 1], std::chrono::milliseconds(kIntervalMs)) << "tick " << i << " came early";
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, TkTimerUnderAClockStep, testing::ValuesIn(kClockSteps),
                         [](const auto& info) { return std::string(info.param.name); });

// --- variables -------------------------------------------------------------------------------

TEST(TkVar, StringVarRoundTripsAndFollowsItsWidget) {
  Interp interp;
  gui::tk::StringVar var(interp, "Ready");
  EXPECT_EQ(var.get(), "Ready");
  interp.call({"ttk::label", ".status", "-textvariable", var.name()});
  EXPECT_EQ(interp.call({".status", "cget", "-text"}).str(), "Ready");
  // Values with Tcl syntax, an empty string and non-ASCII text must come back unchanged through
  // the handle, through Tcl's "set" and in the label bound to the variable.
  for (const std::string s : {"Updated 12:00:01", "[exit 3]", "{", "", "Grüße"}) {
    var.set(s);
    EXPECT_EQ(var.get(), s);
    EXPECT_EQ(interp.call({"set", var.name()}).str(), s);
  }

  interp.call({"ttk::entry", ".e", "-textvariable", var.name()});
  interp.call({".e", "delete", 0, "end"});
  // Text typed into an entry bound to the variable is visible through the handle, without "$x"
  // being substituted.
  interp.call({".e", "insert", 0, "typed $x"});
  EXPECT_EQ(var.get(), "typed $x");

  // A variable made without a value gets its own name and starts as the empty string.
  gui::tk::StringVar other(interp);
  EXPECT_NE(other.name(), var.name());
  EXPECT_EQ(other.get(), "");
}

TEST(TkVar, BoolVarFollowsCheckButton) {
  Interp interp;
  gui::tk::BoolVar live(interp, true);
  interp.call({"ttk::checkbutton", ".cb", "-text", "Live tail", "-variable", live.name()});
  EXPECT_TRUE(interp.call({".cb", "instate", "selected"}).to_bool());
  // Invoking the checkbutton clears the variable; setting it through the handle selects the button
  // again.
  interp.call({".cb", "invoke"});
  EXPECT_FALSE(live.get());
  live.set(true);
  EXPECT_TRUE(interp.call({".cb", "instate", "selected"}).to_bool());

  // A value that Tcl cannot read as a boolean makes get throw TclError.
  interp.call({"set", live.name(), "not a boolean"});
  EXPECT_THROW(live.get(), TclError);
}

TEST(TkVar, UnsetWithItsHandle) {
  Interp interp;
  std::string name;
  {
    gui::tk::StringVar var(interp, "x");
    name = var.name();
    EXPECT_TRUE(interp.call({"info", "exists", name}).to_bool());
  }
  // Destroying the handle unsets the Tcl variable.
  EXPECT_FALSE(interp.call({"info", "exists", name}).to_bool());
}

}  // namespace

// The STATUS tab's server actions through their buttons, against the real test server started
// directly by the window or as a service through the "sc" stand-in.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "gui/action_support.hpp"
#include "gui/window/app_window.hpp"
#include "gui/window_support.hpp"
#include "support/health.hpp"
#include "support/test_server.hpp"

namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using gui::ServerManagerWindow;
using server_backend::ActionResult;

// An install folder holding the test server as "Kestrix", and no automatic restarts, so that
// only the buttons start and stop the server.
struct Install {
  kxtest::WindowEnv env;
  explicit Install(int port = kxtest::unused_port()) : env(port) {
    // The install folder's "Kestrix" is a link to the test server, so the window's own start
    // launches the real test server.
    fs::create_symlink(kxtest::test_server_exe(), env.install / "Kestrix");
    // Each test builds the Install before its window, so this setting and the link are in place
    // when the window starts.
    env.vars.set("KESTRIX_MGR_AUTO_RESTART", "0");
  }
  // The widget path of a STATUS tab button, the tab's path plus ".buttons." plus the name; the
  // tests use "start", "stop", "restart", "force" and "health".
  std::string button(ServerManagerWindow& w, const char* name) const {
    return probe(w)._tab_status + ".buttons." + name;
  }
};

// Presses a button and waits for the action's result in the status bar.
std::string run_button(ServerManagerWindow& w, kxtest::StatusLog& log, const std::string& button,
                       const std::string& label) {
  // Only texts logged after this index count, so an earlier action's result cannot satisfy the
  // waits below.
  const std::size_t from = log.texts.size();
  kxtest::press(w, button);
  // The first text after the press that matches the label must be the in-progress text, before any
  // result.
  EXPECT_EQ(log.find(label, from), label + " in progress…") << "the in-progress text comes first";
  const std::string done = label + ": ";
  // Up to 60 seconds, as a real server process is started or stopped behind the button.
  EXPECT_TRUE(kxtest::pump_until(
      w, [&] { return log.has(done, from); }, 60s))
      << label;
  // Returns the result without its prefix: for "Start: Started Kestrix (PID 4242)" it gives
  // "Started Kestrix (PID 4242)".
  return log.find(done, from).substr(done.size());
}

TEST(WindowActions, DirectStartRestartAndStop) {
  Install inst;
  ServerManagerWindow w;
  kxtest::StatusLog log(w);
  kxtest::Boxes boxes;
  boxes.install(w);
  const std::string url = probe(w).cfg.health_url;

  const std::string started = run_button(w, log, inst.button(w, "start"), "Start");
  std::smatch m;
  // The PID group is captured so the restart and stop messages can be tied to this same process.
  ASSERT_TRUE(std::regex_match(started, m, std::regex("Started Kestrix \\(PID ([0-9]+)\\)"))) << started;
  const std::string first_pid = m[1];
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return kxtest::healthy(url); }));

  const std::string restarted = run_button(w, log, inst.button(w, "restart"), "Restart");
  // A restart reports its stop and start parts joined by " | ", and the stop part must name the
  // PID the first start reported.
  ASSERT_TRUE(std::regex_match(
      restarted, m,
      std::regex("stop: killed process tree PID " + first_pid + " \\| start: Started Kestrix \\(PID ([0-9]+)\\)")))
      << restarted;
  const std::string second_pid = m[1];
  // The restart has to leave a new process, not the old one still running.
  EXPECT_NE(second_pid, first_pid);
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return kxtest::healthy(url); }));

  EXPECT_EQ(run_button(w, log, inst.button(w, "stop"), "Stop"), "killed process tree PID " + second_pid);
  // The health check fails straight after the stop's result, with no further pumping.
  EXPECT_FALSE(kxtest::healthy(url));
  EXPECT_TRUE(boxes.boxes.empty()) << "a successful action shows no box";
}

TEST(WindowActions, ServiceStartAndStopThroughSc) {
  Install inst;
  inst.env.sc.install("KestrixTest",
                      {.command = {(inst.env.install / "Kestrix").string(), "--port", std::to_string(inst.env.port)}});
  ServerManagerWindow w;
  // With that service registered, the window picks the service backend rather than starting the
  // process itself.
  ASSERT_EQ(probe(w)._current_backend().kind, server_backend::BackendKind::WINDOWS_SERVICE);
  kxtest::StatusLog log(w);
  kxtest::Boxes boxes;
  boxes.install(w);
  const std::string url = probe(w).cfg.health_url;

  const std::string started = run_button(w, log, inst.button(w, "start"), "Start");
  // The start result carries sc's output, which names the service.
  EXPECT_NE(started.find("SERVICE_NAME: KestrixTest"), std::string::npos) << started;
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return kxtest::healthy(url); }));
  run_button(w, log, inst.button(w, "stop"), "Stop");
  EXPECT_FALSE(kxtest::healthy(url));
  // On failure the message shows the first box's text, to tell which error was raised.
  EXPECT_TRUE(boxes.boxes.empty()) << (boxes.boxes.empty() ? "" : boxes.boxes[0].text);
  bool started_by_sc = false, stopped_by_sc = false;
  for (const auto& call : inst.env.sc.calls()) {
    started_by_sc |= call == std::vector<std::string>{"start", "KestrixTest"};
    stopped_by_sc |= call == std::vector<std::string>{"stop", "KestrixTest"};
  }
  EXPECT_TRUE(started_by_sc);
  EXPECT_TRUE(stopped_by_sc);
}

TEST(WindowActions, FailureIsReportedInTheStatusBarAndAWarningBox) {
  Install inst;
  // A listener that is not the server holds the port, so the start is refused before anything is
  // launched.
  kxtest::ForeignListener foreign(inst.env.port);
  ServerManagerWindow w;
  kxtest::StatusLog log(w);
  kxtest::Boxes boxes;
  boxes.install(w);

  const std::string msg = run_button(w, log, inst.button(w, "start"), "Start");
  EXPECT_EQ(msg, "Port :" + std::to_string(inst.env.port) + " is used by python3 — free it in the PORTS tab first");
  // The refusal also gives exactly one warning box, titled with the action and holding the status
  // bar's message.
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].kind, "warning");
  EXPECT_EQ(boxes.boxes[0].title, "Start");
  EXPECT_EQ(boxes.boxes[0].text, msg);
}

TEST(WindowActions, FailedOrThrowingOperationGivesLabelMessageAndBox) {
  // One case reports failure through its result and the other throws; both must end as "Label:
  // message" in the status bar plus a warning box.
  struct Case {
    const char* label;
    std::function<ActionResult()> fn;
    std::string message;
  };
  const Case cases[] = {
      {"Stop",
       [] {
         return ActionResult{false, "sc stop refused"};
       },
       "sc stop refused"},
      {"Restart", []() -> ActionResult { throw std::runtime_error("service manager vanished"); },
       "service manager vanished"},
  };
  Install inst;
  ServerManagerWindow w;
  kxtest::StatusLog log(w);
  kxtest::Boxes boxes;
  boxes.install(w);
  for (const auto& c : cases) {
    // Cleared per case so the size check sees only this case's box.
    boxes.boxes.clear();
    const std::size_t from = log.texts.size();
    // The action is run without a button, so the given function stands in for the server
    // operation.
    probe(w)._run_action(c.fn, c.label);
    const std::string done = std::string(c.label) + ": " + c.message;
    ASSERT_TRUE(kxtest::pump_until(w, [&] { return log.has(done, from); })) << c.label;
    ASSERT_EQ(boxes.boxes.size(), 1u) << c.label;
    EXPECT_EQ(boxes.boxes[0].kind, "warning");
    EXPECT_EQ(boxes.boxes[0].title, c.label);
    EXPECT_EQ(boxes.boxes[0].text, c.message);
  }
  // The lock was released on both ways out: another action starts.
  const std::size_t from = log.texts.size();
  // Had either way out left the one-action lock held, this would log "another action is still
  // running…" instead of "Start: fine".
  probe(w)._run_action([] { return ActionResult{true, "fine"}; }, "Start");
  EXPECT_TRUE(kxtest::pump_until(w, [&] { return log.has("Start: fine", from); }));
}

TEST(WindowActions, OneActionAtATime) {
  Install inst;
  ServerManagerWindow w;
  kxtest::StatusLog log(w);
  kxtest::Boxes boxes;
  boxes.install(w);

  // `release` holds the action in its worker until the test lets it go; `running` shows the worker
  // has begun.
  std::atomic<bool> release{false};
  std::atomic<bool> running{false};
  probe(w)._run_action(
      [&] {
        running = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ActionResult{true, "held long enough"};
      },
      "Restart");
  // The in-progress text is already the last text when `_run_action` returns, before any pumping.
  EXPECT_EQ(log.texts.back(), "Restart in progress…");
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return running.load(); }));
  // The worker thread is named "mgr-" plus the label in lower case, e.g. "Restart" gives
  // "mgr-restart".
  EXPECT_EQ(kxtest::threads_named("mgr-restart"), 1);

  kxtest::press(w, inst.button(w, "start"));
  // A press while busy only logs this text and starts no thread.
  EXPECT_EQ(log.texts.back(), "Start: another action is still running…");
  boxes.answer = true;
  // Force stop asks first; answering yes leads it to try the lock, which is still held.
  kxtest::press(w, inst.button(w, "force"));
  ASSERT_EQ(boxes.boxes.size(), 1u) << "the question comes before the lock is tried";
  EXPECT_EQ(log.texts.back(), "Force stop: another action is still running…");
  EXPECT_EQ(kxtest::threads_named("mgr-start"), 0);
  EXPECT_EQ(kxtest::threads_named("mgr-force stop"), 0);

  // Letting the held action finish frees the lock.
  release = true;
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return log.has("Restart: held long enough"); }));
  // The one box is still the force stop question; the successful restart added none.
  EXPECT_EQ(boxes.boxes.size(), 1u);
  // Free again: the next press starts an action.
  const std::size_t from = log.texts.size();
  kxtest::press(w, inst.button(w, "stop"));
  EXPECT_EQ(log.find("Stop", from), "Stop in progress…");
  EXPECT_TRUE(kxtest::pump_until(w, [&] { return log.has("Stop: ", from); }));
}

TEST(WindowActions, ForceStopAsksFirst) {
  Install inst;
  kxtest::TestServerOptions opts;
  opts.port = inst.env.port;
  // This server is started by the test, not through the window.
  kxtest::TestServer server(opts);
  ServerManagerWindow w;
  kxtest::StatusLog log(w);
  kxtest::Boxes boxes;
  boxes.install(w);
  const std::string question =
      "Stop the service AND kill every Kestrix server process, then wait for the ports to free?\n\n"
      "Use this when a normal stop leaves the ports blocked.";

  // Declined: nothing runs and the status bar is left alone.
  boxes.answer = false;
  kxtest::press(w, inst.button(w, "force"));
  // Pumping gives a declined force stop time to show any status text or start anything.
  kxtest::pump_for(w, 300ms);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].kind, "question");
  EXPECT_EQ(boxes.boxes[0].title, "Force stop all");
  EXPECT_EQ(boxes.boxes[0].text, question);
  // The force stop question is asked without the warning icon.
  EXPECT_FALSE(boxes.boxes[0].warning_icon);
  EXPECT_FALSE(log.has("Force stop"));
  EXPECT_TRUE(kxtest::healthy(server.url("/health")));

  // Confirmed, from the PORTS tab's button: the server goes and the ports are free.
  boxes.answer = true;
  // The PORTS tab's force button asks the same question and runs the same action.
  const std::string msg = run_button(w, log, probe(w)._tab_ports + ".buttons.force", "Force stop");
  EXPECT_NE(msg.find("ports free"), std::string::npos) << msg;
  EXPECT_FALSE(kxtest::healthy(server.url("/health")));
  // The second box is that question again; a successful force stop adds no warning.
  ASSERT_EQ(boxes.boxes.size(), 2u) << "no warning after a successful force stop";
  EXPECT_EQ(boxes.boxes[1].text, question);
}

// Both questions guard something destructive: Return in the real message box answers "No".
TEST(WindowActions, ReturnInAYesNoQuestionAnswersNo) {
  kxtest::WindowEnv env;
  // Only the dialog helper is exercised, so no Install is needed.
  ServerManagerWindow w({.start_minimized = true});
  // Both variants of the question are checked, with and without the warning icon.
  for (const bool warning_icon : {false, true}) {
    std::string pressed;
    const std::string box = ".__tk__messagebox";
    // At 50 ms between tries, 200 tries give the box about ten seconds to appear before it is
    // destroyed.
    int tries = 0;
    // Once the box is up, does what Return does there: invokes its default button, the one
    // given the focus. Synthetic key presses are not used, as they go wherever the focus is on a
    // display without a window manager. A box without a default button is destroyed (which
    // answers "No" without a press), and the test fails.
    std::function<void()> press_return = [&] {
      try {
        std::string target;
        if (probe(w).root.call({"winfo", "exists", box}).str() == "1") {
          for (const auto& c : probe(w).root.call({"winfo", "children", box}).to_strings()) {
            const std::string cls = probe(w).root.call({"winfo", "class", c}).str();
            // Both the classic and the themed button classes are searched for the one marked as
            // default.
            if ((cls == "Button" || cls == "TButton") &&
                probe(w).root.call({c, "cget", "-default"}).str() == "active") {
              target = c;
            }
          }
        }
        if (target.empty()) {
          // The box is not up yet, or has no default button; try again later, or give up by
          // destroying it.
          if (++tries < 200) probe(w).root.after(50, press_return);
          else probe(w).root.call({"destroy", box});
          return;
        }
        // The pressed button's text is kept so the test can check which answer Return gave.
        pressed = probe(w).root.call({target, "cget", "-text"}).str();
        probe(w).root.call({target, "invoke"});
      } catch (const gui::tk::TclError& e) {
        ADD_FAILURE() << e.what();
        probe(w).root.call({"destroy", box});
      }
    };
    // The press is scheduled before the blocking question, so it runs while `ask_yes_no` waits on
    // the box.
    probe(w).root.after(50, press_return);
    EXPECT_FALSE(probe(w).dialogs.ask_yes_no("Kill non-Kestrix process", "Kill it anyway?", warning_icon))
        << warning_icon;
    EXPECT_EQ(pressed, "No") << warning_icon;
  }
}

TEST(WindowActions, EndOfAnActionWakesThePollWorkerToDetectAgain) {
  Install inst;
  ServerManagerWindow w;
  kxtest::StatusLog log(w);
  // "Updated " in the status bar marks the end of a poll cycle.
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return log.has("Updated "); }, 30s))
      << "first poll cycle";
  ASSERT_EQ(probe(w)._current_backend().kind, server_backend::BackendKind::PROCESS);
  // The service appears meanwhile; only a fresh detection sees it.
  inst.env.sc.install("KestrixTest", {.state = "STOPPED"});
  // The poll thread now waits 15 seconds; an action's end must cut that short.
  const std::size_t from = log.texts.size();
  probe(w)._run_action([] { return ActionResult{true, "quick"}; }, "Stop");
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return log.has("Stop: quick", from); }));
  // The deadline stays under the poll thread's 15 second wait, so only a cycle woken early by the
  // action's end can meet it.
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return log.has("Updated ", from); }, kxtest::before_promise(12s, 14s)))
      << "the next cycle did not start early";
  EXPECT_EQ(probe(w)._current_backend().kind, server_backend::BackendKind::WINDOWS_SERVICE);
  EXPECT_EQ(kxtest::stored_snapshot(w)->status, "Stopped");
}

TEST(WindowActions, HealthCheckShowsAnInformationBox) {
  Install inst;
  ServerManagerWindow w;
  kxtest::StatusLog log(w);
  kxtest::Boxes boxes;
  boxes.install(w);
  const std::string url = probe(w).cfg.health_url;

  // Stopped: the probe's detail, the last URL tried first.
  kxtest::press(w, inst.button(w, "health"));
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return !boxes.boxes.empty(); }, 30s));
  EXPECT_EQ(boxes.boxes[0].kind, "info");
  EXPECT_EQ(boxes.boxes[0].title, "Health check");
  EXPECT_TRUE(boxes.boxes[0].text.starts_with(probe(w).cfg.health_urls.back() + ": ")) << boxes.boxes[0].text;

  kxtest::TestServerOptions opts;
  opts.port = inst.env.port;
  kxtest::TestServer server(opts);
  // The same button again, now with a server answering on the window's port.
  kxtest::press(w, inst.button(w, "health"));
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return boxes.boxes.size() == 2; }, 30s));
  EXPECT_EQ(boxes.boxes[1].kind, "info");
  EXPECT_EQ(boxes.boxes[1].title, "Health check");
  // A passing check names the URL that answered, here the window's configured health URL.
  EXPECT_EQ(boxes.boxes[1].text, "OK (" + url + ")");
  // The check reports through boxes only and leaves the status bar as it was.
  EXPECT_FALSE(log.has("Health")) << "the check writes no status text";
}

// Each URL gets 5 seconds: the first, 7 s slow, is given up; the second, 3.5 s slow, answers.
TEST(WindowActions, HealthCheckGivesEachUrlFiveSeconds) {
  kxtest::TestServer own(kxtest::TestServerOptions{.settings = {{"health.delay_ms", "7000"}}});
  kxtest::TestServer front(kxtest::TestServerOptions{.settings = {{"health.delay_ms", "3500"}}});
  kxtest::WindowEnv env(own.port());
  // A front door adds a second health URL, tried after the server's own.
  env.add_front_door(front.port());
  ServerManagerWindow w({.start_minimized = true});
  // The order matters: the slow own URL is tried first, then the front door.
  ASSERT_EQ(probe(w).cfg.health_urls, (std::vector<std::string>{own.url("/health"), front.url("/health")}));
  kxtest::Boxes boxes;
  boxes.install(w);

  kxtest::press(w, probe(w)._tab_status + ".buttons.health");
  ASSERT_TRUE(kxtest::pump_until(
      w, [&] { return !boxes.boxes.empty(); }, 30s));
  EXPECT_EQ(boxes.boxes[0].title, "Health check");
  // The own URL, 7 seconds slow, runs past its 5 seconds and is dropped, and the front door
  // answers within its own 5; about 8.5 seconds in all, inside the 30 second wait.
  EXPECT_EQ(boxes.boxes[0].text, "OK (" + front.url("/health") + ")");
}

}  // namespace

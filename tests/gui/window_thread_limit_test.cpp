// Workers that cannot be started: at the process limit (RLIMIT_NPROC, which binds only an
// unprivileged user) every press reports the failure as that action reports failures, the
// action lock and the count of running workers are given back, and the window can still be
// destroyed.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "gui/window/app_window.hpp"
#include "gui/window_support.hpp"
#include "support/own_process.hpp"

namespace {

using namespace std::chrono_literals;

using gui::ServerManagerWindow;

struct Press {
  const char* name;
  std::function<void(ServerManagerWindow&)> press;
};

// What the window showed for each press, one line each: "name: kind title: text | status".
std::string press_at_limit(const std::vector<Press>& presses) {
  ::alarm(60);  // a destructor that waits for ever ends the process, and the test fails
  std::ostringstream out;
  kxtest::WindowEnv env;
  auto w = std::make_unique<ServerManagerWindow>(gui::WindowOptions{.start_minimized = true});
  kxtest::RecordedDialogs boxes;
  boxes.install(*w);
  rlimit saved{};
  ::getrlimit(RLIMIT_NPROC, &saved);
  for (const auto& p : presses) {
    boxes.boxes.clear();
    probe(*w).status_var->set("");
    rlimit none = saved;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NPROC, &none);
    std::string thrown;
    try {
      p.press(*w);
    } catch (const std::system_error& e) {
      thrown = std::string(" threw: ") + e.what();
    }
    ::setrlimit(RLIMIT_NPROC, &saved);
    out << p.name << ":";
    for (const auto& b : boxes.boxes) out << " " << b.kind << " " << b.title << ": " << b.text;
    out << thrown << " | " << probe(*w).status_var->get() << "\n";
  }
  // With the limit lifted an action starts again: the lock was given back.
  probe(*w)._start();
  out << "again: " << probe(*w).status_var->get() << "\n";
  kxtest::pump_for(*w, 200ms);
  w->destroy();
  w.reset();
  out << "destroyed\n";
  return out.str();
}

TEST(WindowThreadLimit, EachActionReportsTheFailureAndGivesItsCountBack) {
  // As an unprivileged user, whom the limit binds, in a process of its own: a forked child would
  // share this process's connections to the X server (Tk keeps the ones it has opened) and
  // break them by writing to them.
  if (kxtest::rerun_in_own_process(kxtest::As::nobody)) return;
  const std::string err = "cannot start a worker thread: Resource temporarily unavailable";
  const std::vector<Press> presses{
      {"export", [](ServerManagerWindow& w) { probe(w)._debug_pack(); }},
      {"start", [](ServerManagerWindow& w) { probe(w)._start(); }},
      {"health", [](ServerManagerWindow& w) { probe(w)._check_health(); }},
      {"diagnostics", [](ServerManagerWindow& w) { probe(w)._run_diag(); }},
      {"docker", [](ServerManagerWindow& w) { probe(w)._refresh_docker_async(); }},
      {"log read", [](ServerManagerWindow& w) { probe(w)._read_log_async(false); }},
      {"live tail",
       [](ServerManagerWindow& w) {
         probe(w)._schedule_log_tail();
         if (!probe(w)._log_tail_job) throw std::system_error(std::error_code(), "the timed reads stopped");
         if (probe(w)._log_read_running) throw std::system_error(std::error_code(), "a read stays marked running");
       }},
  };
  const std::string got = press_at_limit(presses);
  const std::string want = "export: error Export: " + err +
                           " | \n"
                           "start: warning Start: " +
                           err + " | Start: " + err +
                           "\n"
                           "health: info Health check: " +
                           err +
                           " | \n"
                           // The diagnostics and Docker handlers have no report of their own: the toolkit's report
                           // of a failed handler gets it, and the tab keeps its text.
                           "diagnostics: threw: " +
                           err +
                           " | \n"
                           "docker: threw: " +
                           err +
                           " | \n"
                           "log read: | \n"
                           "live tail: | \n"
                           "again: Start in progress…\n"
                           "destroyed\n";
  EXPECT_EQ(got, want);
}

}  // namespace

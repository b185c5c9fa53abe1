// The tray's warning box as the toolkit's real shell shows it on small screens: every failure is
// on the box whole or in the log, once.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/tray/tray_mode.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "support/wait.hpp"
#include "support/x_display.hpp"

namespace {

using namespace std::chrono_literals;

struct Failure {
  std::string title, message;
};

// Reads and dismisses the box that is up, from a toolkit shell of the test's own on the same X
// server: the label the box shows is the toolkit's, so what it reads is what the operator sees.
class BoxReader {
 public:
  BoxReader() {
    kxtest::write_file(_script, R"tcl(
wm withdraw .
fconfigure stdout -encoding utf-8 -translation lf
lassign $argv what
set w .__tk__messagebox
set ask [dict get {
  read {list [wm title .__tk__messagebox] [.__tk__messagebox.msg cget -text] [winfo ismapped .__tk__messagebox]}
  dismiss {.__tk__messagebox.ok invoke}
} $what]
foreach app [winfo interps] {
  if {$app eq [tk appname] || [catch {send $app $ask} r]} continue
  if {$what eq "read" && [lindex $r 2]} { puts -nonewline "[lindex $r 0]\0[lindex $r 1]" }
  break
}
exit
)tcl");
  }

  // The caption and text of the box on the screen, or none.
  std::optional<std::pair<std::string, std::string>> read() const {
    const auto r = platform::run_command({"wish", _script.string(), "read"}, kxtest::scaled(20s));
    const std::size_t nul = r.out.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    return std::pair{r.out.substr(0, nul), r.out.substr(nul + 1)};
  }
  void dismiss() const { platform::run_command({"wish", _script.string(), "dismiss"}, kxtest::scaled(20s)); }

 private:
  kxtest::TempDir _dir{"kx-box-reader"};
  std::filesystem::path _script = _dir / "reader.tcl";
};

std::string entry(const Failure& f) { return f.title + ": " + f.message; }

// A failed start (the server's port held), then twenty failed health checks while its box is up;
// and a start whose output runs to 2,600 characters. On screens of 1024x768 and 800x600 the box
// can show only some of the failures, and only part of the long one: each failure is on the box
// whole as it is dismissed, or in the log, and never in both nor twice in the log.
TEST(TrayBox, EveryFailureIsOnTheBoxOrInTheLogOnce) {
  std::vector<Failure> checks;
  for (int i = 1; i <= 20; ++i) {
    checks.push_back({"Health check", "http://127.0.0.1:8787/health: Operation timed out after " +
                                          std::to_string(2000 + i) + " milliseconds with 0 bytes received"});
  }
  std::string output;
  for (int i = 1; output.size() < 2600; ++i) output += "line " + std::to_string(i) + " of the service's output\n";
  output.resize(2600);
  const Failure start{"Start server", "Port :8787 is used by python3 \u2014 free it in the PORTS tab first"};
  struct Case {
    const char* name;
    Failure first;
    std::vector<Failure> later;  // each while the box is up, in this order
  };
  const char* const screens[] = {"1024x768x24", "800x600x24"};
  const Case cases[] = {
      {"a failed start, then 20 failed health checks", start, checks},
      {"a failed start of 2,600 characters", {"Start server", output}, {}},
  };
  for (const char* screen : screens) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + screen);
      kxtest::ScopedEnv env;
      env.use_machine_commands();
      // Goes before the call that shows the box: a box still up ends with its X server.
      kxtest::detail::PrivateXServer server(screen);
      env.set("DISPLAY", server.display().c_str());
      const BoxReader box;
      kxtest::LogCapture infos;

      auto shown = std::async(std::launch::async,
                              [&] { gui::tray::_notify_tray(nullptr, c.first.title, c.first.message, false); });
      ASSERT_TRUE(kxtest::wait_until([&] { return box.read().has_value(); }, kxtest::scaled(30s)))
          << "the box never appeared";
      for (const Failure& f : c.later) gui::tray::_notify_tray(nullptr, f.title, f.message, false);
      if (!c.later.empty()) {
        EXPECT_TRUE(kxtest::wait_until(
            [&] {
              const auto up = box.read();
              return up && up->second.find(entry(c.later.back())) != std::string::npos;
            },
            kxtest::scaled(30s)))
            << "the box does not show the newest failure";
      }
      // Dismissed as the operator would, each box that comes up, until the first call returns.
      std::vector<std::string> seen;
      const auto deadline = std::chrono::steady_clock::now() + kxtest::scaled(60s);
      while (shown.wait_for(300ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
        if (const auto up = box.read()) {
          seen.push_back(up->second);
          box.dismiss();
        }
      }
      ASSERT_EQ(shown.wait_for(0s), std::future_status::ready) << "the box was never dismissed";

      std::vector<Failure> all{c.first};
      all.insert(all.end(), c.later.begin(), c.later.end());
      const auto records = infos.lines();
      int on_box = 0, in_log = 0, nowhere = 0;
      for (const Failure& f : all) {
        int boxes = 0;
        for (const auto& text : seen) {
          // A box of one failure shows its message alone.
          if (text == f.message || text.find(entry(f)) != std::string::npos) ++boxes;
        }
        int logged = 0;
        for (const auto& line : records) logged += line == "INFO gui.tray: " + entry(f) ? 1 : 0;
        on_box += boxes;
        in_log += logged;
        nowhere += boxes + logged == 0 ? 1 : 0;
        EXPECT_EQ(boxes + logged, 1) << f.title << ": " << f.message.substr(0, 100) << "\non " << boxes
                                     << " boxes and in " << logged << " records";
      }
      EXPECT_EQ(records.size(), static_cast<std::size_t>(in_log)) << "a record of no failure";
      EXPECT_EQ(nowhere, 0) << "of " << all.size() << " failures, " << on_box << " on the box and " << in_log
                            << " in the log";
    }
  }
}

}  // namespace

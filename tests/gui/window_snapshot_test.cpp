// The UI-thread side of each poll: the status bar's "Updated" line and the log-file list.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/window_support.hpp"

namespace {

using namespace std::chrono_literals;

using gui::LocalDateTime;
using gui::ServerManagerWindow;
using gui::Snapshot;

// Stores `snap` as the poll thread would and renders it on the spot.
void render(ServerManagerWindow& w, Snapshot snap) {
  probe(w)._snapshot.store(std::make_shared<const Snapshot>(std::move(snap)));
  probe(w)._render_snapshot();
}

class SnapshotRender : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<ServerManagerWindow>(gui::WindowOptions{.start_minimized = true});
    // The poll thread has stored its first snapshot and now waits out its interval, so the
    // snapshots stored below stay put.
    ASSERT_TRUE(kxtest::wait_first_snapshot(*window));
    kxtest::RecordedDialogs().install(*window);
  }
  ServerManagerWindow& w() { return *window; }

  kxtest::WindowEnv env;
  std::unique_ptr<ServerManagerWindow> window;
};

TEST_F(SnapshotRender, StatusBarLine) {
  const LocalDateTime at{2024, 5, 6, 9, 5, 3};
  struct Case {
    Snapshot snap;
    std::string want;
  };
  const std::vector<Case> cases{
      {{.poll_ms = 1234, .at = at}, "Updated 09:05:03 (poll 1234 ms)"},
      {{.status = "Running", .at = at}, "Updated 09:05:03 (poll 0 ms)"},
      {{.auto_restart = "3 failed checks → restarted", .poll_ms = 7, .at = at},
       "Updated 09:05:03 (poll 7 ms) — auto-restart: 3 failed checks → restarted"},
      {{.error = "socket table unreadable", .poll_ms = 7, .at = at},
       "Updated 09:05:03 (poll 7 ms) — socket table unreadable"},
      {{.auto_restart = "r", .error = "e", .poll_ms = 7, .at = {{2024, 5, 6, 23, 59, 0}}},
       "Updated 23:59:00 (poll 7 ms) — auto-restart: r — e"},
      {{.auto_restart = "", .error = "", .poll_ms = 7, .at = at}, "Updated 09:05:03 (poll 7 ms)"},
      {{.error = "[exit 3] {$x} \\", .poll_ms = 1, .at = at}, "Updated 09:05:03 (poll 1 ms) — [exit 3] {$x} \\"},
  };
  for (const auto& c : cases) {
    probe(w())._set_status_bar("an action's result");
    render(w(), c.snap);
    EXPECT_EQ(probe(w()).status_var->get(), c.want);
  }
}

TEST_F(SnapshotRender, NothingIsDrawnBeforeTheFirstSnapshot) {
  probe(w())._set_status_bar("marker");
  probe(w())._replace_text(probe(w()).status_text, "untouched");
  render(w(), Snapshot{});
  EXPECT_EQ(probe(w()).status_var->get(), "marker");
  EXPECT_EQ(kxtest::text_of(w(), probe(w()).status_text), "untouched");
}

TEST_F(SnapshotRender, RendersTheStatusAndServiceReports) {
  render(w(), {.status = "Stopped (direct)",
               .health_ok = false,
               .health = "refused",
               .poll_ms = 1,
               .at = LocalDateTime::now()});
  EXPECT_EQ(kxtest::text_of(w(), probe(w()).status_text)
                .rfind("Server state:     Stopped (direct)\nHealth:           refused\n", 0),
            0u);
  EXPECT_EQ(kxtest::text_of(w(), probe(w()).service_text).rfind("Backend:          process\n", 0), 0u);
}

TEST_F(SnapshotRender, LogListFollowsTheFolder) {
  kxtest::write_file(env.logs / "b.log", "from b\n");
  const auto values = [&] { return probe(w()).root.call({probe(w())._log_combo, "cget", "-values"}).to_strings(); };
  ASSERT_EQ(probe(w()).log_file_var->get(), "kestrix.log");
  probe(w())._replace_text(probe(w()).log_text, "marker");

  // The selection is still listed: new values, no reload.
  render(w(), {.log_names = std::vector<std::string>{"kestrix.log", "b.log"}, .at = LocalDateTime::now()});
  EXPECT_EQ(values(), (std::vector<std::string>{"kestrix.log", "b.log"}));
  EXPECT_EQ(probe(w()).log_file_var->get(), "kestrix.log");
  kxtest::pump_for(w(), 300ms);
  EXPECT_EQ(kxtest::text_of(w(), probe(w()).log_text), "marker");

  // No list (a failed cycle) or an empty one: values and selection stay.
  render(w(), {.error = "boom", .at = LocalDateTime::now()});
  render(w(), {.log_names = std::vector<std::string>{}, .at = LocalDateTime::now()});
  EXPECT_EQ(values(), (std::vector<std::string>{"kestrix.log", "b.log"}));
  EXPECT_EQ(probe(w()).log_file_var->get(), "kestrix.log");

  // The selection is gone: the first name is chosen and read in full.
  render(w(), {.log_names = std::vector<std::string>{"b.log", "c.log"}, .at = LocalDateTime::now()});
  EXPECT_EQ(values(), (std::vector<std::string>{"b.log", "c.log"}));
  EXPECT_EQ(probe(w()).log_file_var->get(), "b.log");
  EXPECT_TRUE(kxtest::pump_until(w(), [&] { return kxtest::text_of(w(), probe(w()).log_text) == "from b\n"; }));
}

}  // namespace

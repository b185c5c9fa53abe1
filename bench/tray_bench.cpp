// Tray mode's costs:
//   1. how long the menu's status line and a menu action take on the icon's thread while a
//      status pass is blocked on a server that accepts connections and never answers
//      (p50/p99/max in microseconds; goal: microseconds, never the pass's seconds);
//   2. the resident memory of tray mode with its window and icon after start-up, and after
//      1,000 status passes run back to back (goal: at most 40 MB, at most 1 MB growth). The
//      passes are counted through the "sc" stand-in, which each pass's detection asks once (the
//      window's own poll adds one query every 15 s).
// Needs Xvfb and dbus-daemon on PATH; starts its own display, bus and notification-area host.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/tray/tray.hpp"
#include "gui/tray/tray_mode.hpp"
#include "gui/window_support.hpp"
#include "support/sni_host.hpp"
#include "support/test_server.hpp"
#include "tray/tray_support.hpp"

namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

void report(const char* what, std::vector<double> us) {
  std::printf("%-40s n=%zu p50=%.2f us p99=%.2f us max=%.1f us\n", what, us.size(), percentile(us, 0.5),
              percentile(us, 0.99), *std::max_element(us.begin(), us.end()));
}

void menu_while_a_pass_hangs() {
  kxtest::SilentListener silent;
  kxtest::WindowEnv env(silent.port());
  kxtest::SniHost host;
  auto mode = std::make_shared<gui::tray::TrayMode>(monitor_config::load_monitor_config(), true);
  mode->backend_holder.store(
      std::make_shared<const server_backend::ServerBackend>(server_backend::detect_backend(mode->cfg)));
  auto menu = mode->_build_menu();

  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread poll([&] {
    while (!stop) {
      mode->status_cache.store(std::make_shared<const std::string>(mode->_compute_status_line()));
      ++passes;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pass is now waiting on the probe

  std::vector<double> line_us, callback_us, busy_us;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    volatile std::size_t n = mode->_status_line().size();
    (void)n;
    auto t1 = Clock::now();
    volatile std::size_t m = menu.front().current_text().size();
    (void)m;
    auto t2 = Clock::now();
    line_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    callback_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  // "Stop service" while a start holds the lock: refused with a balloon posted from the callback.
  mode->icon_holder.store(std::make_shared<gui::tray_icon::Icon>("kx_bench", gui::RgbaImage(32, 32), "Bench",
                                                                 gui::tray_icon::Menu{}));
  if (mode->action_busy.try_acquire()) {
    for (int i = 0; i < 300; ++i) {
      auto t0 = Clock::now();
      mode->_run_action("Stop server", server_backend::stop_service);
      busy_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    mode->action_busy.release();
  }
  stop = true;
  std::printf("status passes completed meanwhile: %d (each waits on the silent server)\n", passes.load());
  report("_status_line", line_us);
  report("menu entry 1 text callback", callback_us);
  report("busy action (balloon round trip)", busy_us);
  poll.join();
}

void memory_over_status_passes() {
  kxtest::PrivateDisplay display;
  kxtest::SniHost host;
  kxtest::WindowEnv env;
  auto& t = gui::tray::detail::timings();
  t.poll_interval_s = 0.0;  // passes back to back

  std::atomic<bool> done{false};
  std::thread driver([&] {
    kxtest::wait_until([&] {
      auto p = host.item();
      return p && p->status == "Active";
    }, 20s);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Every status pass detects the backend afresh, which asks the "sc" stand-in once.
    const auto queries = [&] {
      int n = 0;
      for (const auto& call : env.sc.calls()) n += !call.empty() && call[0] == "query";
      return n;
    };
    const long start_kib = rss_kib();
    const int start_queries = queries();
    const auto t0 = Clock::now();
    kxtest::wait_until([&] { return queries() - start_queries >= 1000; }, 900s);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const long end_kib = rss_kib();
    std::printf("tray mode with window: RSS after start-up %.1f MB, after %d status passes (%.1f s) %.1f MB, "
                "growth %+.2f MB\n",
                start_kib / 1024.0, queries() - start_queries, secs, end_kib / 1024.0, (end_kib - start_kib) / 1024.0);
    host.click_label("Quit Manager");
    done = true;
  });
  gui::tray::run_tray(true, false);
  driver.join();
}

}  // namespace

int main() {
  menu_while_a_pass_hangs();
  memory_over_status_passes();
  return 0;
}

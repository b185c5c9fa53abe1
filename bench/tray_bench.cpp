// Tray mode's costs:
//   1. how long the menu's status line and a menu action take on the icon's thread while a
//      status pass is blocked on a server that accepts connections and never answers
//      (p50/p99/max in microseconds; goal: microseconds, never the pass's seconds);
//   2. the resident memory of tray mode with its window and icon after start-up, and after
//      1,000 status passes run back to back (goal: at most 40 MB, at most 1 MB growth). The
//      passes are counted through the "sc" stand-in, which each pass's detection asks once (the
//      window's own poll adds one query every 15 s);
//   3. what one balloon costs its caller with an answering notification server, next to one
//      Notify call on a connection that is already open (goal: at most 1.5 times);
//   4. how long the host waits for the menu (AboutToShow and GetLayout) while a busy refusal's
//      balloon waits on a notification server that never answers (goal: milliseconds);
//   5. how long a GetLayout that names a million properties holds the icon's loop, next to one
//      that names none (goal: well under the 0.75 s of a search per property).
// `tray_bench balloons` runs only 3 to 5.
// Needs Xvfb and dbus-daemon on PATH; starts its own display, bus and notification-area host.

#include <gio/gio.h>
#include <pthread.h>
#include <time.h>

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
  mode->icon_holder.store(
      std::make_shared<gui::tray_icon::Icon>("kx_bench", gui::RgbaImage(32, 32), "Bench", gui::tray_icon::Menu{}));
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

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

void balloon_cost() {
  kxtest::SniHost host;
  gui::tray_icon::Icon icon("kx_bench", gui::RgbaImage(32, 32), "Bench", gui::tray_icon::Menu{});
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      host.bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!conn) return;
  const auto raw_notify = [&] {
    GVariant* r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", g_variant_new("(susssasa{sv}i)", "bench", 0u, "", "Health check", "OK", nullptr, nullptr, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  };
  // Taken in turns, so that a load that comes and goes on the machine weighs on both alike.
  std::vector<double> balloon_us, notify_us;
  for (int i = 0; i < 1020; ++i) {
    auto t0 = Clock::now();
    icon.notify("Health check", "OK (http://127.0.0.1:8080/health)");
    const double balloon = us_since(t0);
    t0 = Clock::now();
    raw_notify();
    const double notify = us_since(t0);
    if (i < 20) continue;  // the first ones open the connections
    balloon_us.push_back(balloon);
    notify_us.push_back(notify);
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  report("balloon (Icon::notify)", balloon_us);
  report("one Notify call on an open connection", notify_us);
  std::printf("balloon / Notify at p50: %.2f (goal: at most 1.5)\n",
              percentile(balloon_us, 0.5) / percentile(notify_us, 0.5));
}

// A host that asks for the layout with a huge list of property names holds the icon's loop for
// as long as the menu takes to answer it: the CPU time of the loop's thread per call. (Reading
// the call off the socket is the bus connection's own worker thread's work, not the loop's.)
void layout_with_many_property_names() {
  kxtest::SniHost host;
  gui::tray_icon::Menu menu;
  for (int i = 0; i < 14; ++i) menu.emplace_back(std::string("entry ") + std::to_string(i));
  gui::tray_icon::Icon icon("kx_bench", gui::RgbaImage(32, 32), "Bench", std::move(menu));
  std::thread loop([&] {
    pthread_setname_np(pthread_self(), "bench-icon-loop");
    try {
      icon.run();
    } catch (const std::exception& e) {
      std::printf("icon failed: %s\n", e.what());
    }
  });
  clockid_t loop_clock;
  const bool have_clock = pthread_getcpuclockid(loop.native_handle(), &loop_clock) == 0;
  const auto loop_cpu_ms = [&] {
    timespec ts{};
    clock_gettime(loop_clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  kxtest::wait_until([&] { return !host.items().empty(); }, 10s);
  const std::string service = host.items().empty() ? std::string() : host.items().front();
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      host.bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  for (std::size_t n : {std::size_t{0}, std::size_t{1000000}}) {
    if (!conn || !have_clock || service.empty()) break;
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (std::size_t i = 0; i < n; ++i) g_variant_builder_add(&names, "s", ("x-unknown-" + std::to_string(i)).c_str());
    GVariant* args = g_variant_ref_sink(g_variant_new("(ii@as)", 0, -1, g_variant_builder_end(&names)));
    std::vector<double> call_ms, loop_ms;
    for (int i = 0; i < 5; ++i) {
      const double cpu0 = loop_cpu_ms();
      const auto t0 = Clock::now();
      GVariant* r = g_dbus_connection_call_sync(conn, service.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                                "GetLayout", args, G_VARIANT_TYPE("(u(ia{sv}av))"),
                                                G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
      call_ms.push_back(us_since(t0) / 1000.0);
      loop_ms.push_back(loop_cpu_ms() - cpu0);
      if (r) g_variant_unref(r);
    }
    g_variant_unref(args);
    std::printf("GetLayout with %zu property names: call p50=%.1f ms, the loop's CPU p50=%.1f ms max=%.1f ms\n", n,
                percentile(call_ms, 0.5), percentile(loop_ms, 0.5), *std::max_element(loop_ms.begin(), loop_ms.end()));
  }
  if (conn) {
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
  icon.stop();
  loop.join();
}

void menu_while_a_balloon_waits() {
  kxtest::WindowEnv env;
  kxtest::SniHostOptions silent;
  silent.notifications_silent = true;
  kxtest::SniHost host(silent);
  // Ended however this returns: an early return must not leave the icon's thread running.
  kxtest::RunningTrayMode tray("kx_bench", "Bench",
                               [](const std::exception& e) { std::printf("icon failed: %s\n", e.what()); });
  const auto& mode = tray.mode;
  kxtest::wait_until([&] { return !host.items().empty(); }, 10s);
  if (!mode->action_busy.try_acquire()) return;
  // "Stop service" while an action holds the lock: the refusal's balloon waits on the server.
  host.click_label("Stop service");
  kxtest::wait_until([&] { return host.notify_calls("GetCapabilities") + host.notify_calls("Notify") > 0; }, 5s);
  std::vector<double> menu_us;
  int failed = 0;
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    if (!host.menu()) ++failed;
    menu_us.push_back(us_since(t0));
  }
  mode->action_busy.release();
  std::printf("menu reads while the balloon waited: %zu, failed %d\n", menu_us.size(), failed);
  report("menu (props, AboutToShow, GetLayout)", menu_us);
}

void memory_over_status_passes() {
  kxtest::PrivateDisplay display;
  kxtest::SniHost host;
  kxtest::WindowEnv env;
  auto& t = gui::tray::detail::timings();
  t.poll_interval = std::chrono::seconds(0);  // passes back to back

  std::atomic<bool> done{false};
  std::thread driver([&] {
    kxtest::wait_until(
        [&] {
          auto p = host.item();
          return p && p->status == "Active";
        },
        20s);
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
    std::printf(
        "tray mode with window: RSS after start-up %.1f MB, after %d status passes (%.1f s) %.1f MB, "
        "growth %+.2f MB\n",
        start_kib / 1024.0, queries() - start_queries, secs, end_kib / 1024.0, (end_kib - start_kib) / 1024.0);
    host.click_label("Quit Manager");
    done = true;
  });
  gui::tray::run_tray(true, false);
  driver.join();
}

}  // namespace

int main(int argc, char** argv) {
  const bool balloons_only = argc > 1 && std::string(argv[1]) == "balloons";
  if (!balloons_only) menu_while_a_pass_hangs();
  balloon_cost();
  menu_while_a_balloon_waits();
  layout_with_many_property_names();
  if (!balloons_only) memory_over_status_passes();
  return 0;
}

#pragma once
// The shared state of one run of tray mode, and the operations that share it. run_tray makes
// one TrayMode before any of its threads starts; the icon's menu actions, the poll thread, the
// activation listener and the action workers all reach the state through it. The object is
// kept until the process ends, since those threads may outlive run_tray.

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "common/event.hpp"
#include "common/holder.hpp"
#include "common/logging.hpp"
#include "gui/tray_icon/tray_icon.hpp"
#include "gui/window/app_window.hpp"
#include "monitor_config.hpp"
#include "server_backend/server_backend.hpp"

namespace gui::tray {

namespace detail {
// How long tray mode waits at its steps. Fixed in the product; a bench shortens them.
struct TrayTimings {
  std::chrono::duration<double> ready_wait{30.0};     // the poll thread's wait for the icon
  std::chrono::duration<double> poll_interval{12.0};  // from the end of one status pass to the start of the next
  std::chrono::duration<double> icon_join{8.0};       // the clean-up's wait for the icon thread
};
TrayTimings& timings();
}  // namespace detail

logging::Logger tray_logger();

// What ends a thread of tray mode (an exception its work let out) is said on standard error and
// as an ERROR record of tray_logger(): the thread ends, the process goes on.
void report_thread_end(const std::string& thread_name, const std::exception* e);

inline constexpr const char* PRODUCT_TITLE = "Kestrix Server Manager";

// Reports an outcome: a balloon on `icon` ("Failed: " before the message when not ok); without
// one, a failure becomes a warning box, and without a box an INFO record. A balloon shows the
// message within a message's bound (bounded_message_text); the box cuts it as it must, and what
// of it no box shows is an INFO record of the whole failure. Lets nothing out.
// Holds the calling thread until the box is dismissed, except on the icon's own thread, which
// never waits: there the balloon is handed over and a box comes up from a thread of its own.
// One box at most is up: a failure while it is up joins it, and the caller does not wait then.
void _notify_tray(const std::shared_ptr<tray_icon::Icon>& icon, const std::string& title, const std::string& message,
                  bool ok);

struct TrayMode : std::enable_shared_from_this<TrayMode> {
  TrayMode(monitor_config::MonitorConfig config, bool hidden);

  const monitor_config::MonitorConfig cfg;
  const bool hidden;  // start_minimized or tray_only
  threading::Holder<const server_backend::ServerBackend> backend_holder;
  threading::Holder<tray_icon::Icon> icon_holder;
  threading::Holder<const RgbaImage> base_icon_holder;
  std::shared_ptr<threading::Event> stop_poll = std::make_shared<threading::Event>();
  threading::Event tray_ready;
  // Set once the icon's run has failed: from then on nothing but the window can end the
  // manager, so its close button does.
  std::atomic<bool> icon_failed{false};
  std::binary_semaphore action_busy{1};
  // "Check /health" runs one check at a time: a click while one runs asks for one more after it,
  // however many clicks come meanwhile.
  std::mutex health_mutex;
  bool health_running = false;
  bool health_again = false;
  std::atomic<bool> running_cache{false};
  threading::Holder<const std::string> status_cache;
  ServerManagerWindow* window = nullptr;  // never destroyed, so the end never waits for its workers

  // --- start, threads and shutdown ---------------------------------------------------------
  void _run_on_ui(std::function<void()> fn);
  void on_show(tray_icon::Icon& icon, const tray_icon::MenuItem& item);
  void _activate_from_duplicate_launch();
  void on_quit(tray_icon::Icon& icon, const tray_icon::MenuItem& item);
  void _on_window_close();
  void _tray_thread_main();
  void setup(tray_icon::Icon& icon);
  void _no_host_yet();
  void _poll_loop();
  void _poll_pass();

  // --- status line, icon refresh and menu ---------------------------------------------------
  std::string _compute_status_line();
  std::string _status_line(const tray_icon::MenuItem* item = nullptr) const;
  void _refresh_tray_icon();
  tray_icon::Menu _build_menu();
  void _update_menu();

  // --- actions and health check -------------------------------------------------------------
  void on_open_hub(tray_icon::Icon& icon, const tray_icon::MenuItem& item);
  void on_open_settings(tray_icon::Icon& icon, const tray_icon::MenuItem& item);
  void on_open_logs(tray_icon::Icon& icon, const tray_icon::MenuItem& item);
  void on_start(tray_icon::Icon& icon, const tray_icon::MenuItem& item);
  void on_stop(tray_icon::Icon& icon, const tray_icon::MenuItem& item);
  void on_restart(tray_icon::Icon& icon, const tray_icon::MenuItem& item);
  void on_check_health(tray_icon::Icon& icon, const tray_icon::MenuItem& item);
  using ServerOperation = std::function<server_backend::ActionResult(const server_backend::ServerBackend&)>;
  void _run_action(const std::string& label, ServerOperation fn);
};

}  // namespace gui::tray

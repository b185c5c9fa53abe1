// Tray mode's run: the checks before anything starts, the window, the icon thread, the
// activation listener, the poll thread, and the clean-up once the window's loop has ended.

#include <cxxabi.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "common/demangle.hpp"
#include "common/file_io.hpp"
#include "common/named_thread.hpp"
#include "gui/tray/tray.hpp"
#include "gui/tray/tray_image.hpp"
#include "gui/tray/tray_mode.hpp"
#include "singleton.hpp"

namespace gui::tray {

namespace detail {
TrayTimings& timings() {
  static TrayTimings t;
  return t;
}
}  // namespace detail

logging::Logger tray_logger() { return logging::get_logger("gui.tray"); }

void report_thread_end(const std::string& thread_name, const std::exception* e) {
  threading::report_uncaught(tray_logger(), thread_name, e);
}

namespace {

// Tray runs stay reachable until the process ends: their threads may outlive run_tray.
std::mutex g_runs_mutex;
std::vector<std::shared_ptr<TrayMode>> g_runs;
// The icon thread of the last run, which the process waits for before it ends.
std::mutex g_icon_thread_mutex;
std::thread g_icon_thread;

// The trace of the exception being handled: the steps that led to it, then its kind and
// message, one line each, ending with a line end.
std::string current_trace(const std::string& step) {
  std::string trace = "Trace (most recent step last):\n";
  trace += "  thread \"tray-icon\", in _tray_thread_main\n";
  trace += "    " + step + "\n";
  std::string kind = "unknown exception";
  std::string message;
  if (const std::type_info* t = abi::__cxa_current_exception_type()) kind = text::demangle(t->name());
  try {
    throw;
  } catch (const std::exception& e) {
    message = e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
      trace += "  caused by " + text::demangle(typeid(cause).name()) + ": " + cause.what() + "\n";
    } catch (...) {
    }
  } catch (...) {
  }
  trace += kind + (message.empty() ? "" : ": " + message) + "\n";
  return trace;
}

void append_tray_log(const std::filesystem::path& logs_dir, const std::string& trace) {
  // The tray log is a courtesy: a failed write (a link in its place included) is dropped and
  // the window still comes up.
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (!ec) file_io::append_file(logs_dir / "server-manager-tray.log", trace + '\n');
}

void check_facilities() {
  try {
    tray_icon::check_available();
    check_image_facility();
  } catch (const std::exception& e) {
    std::throw_with_nested(MissingComponentError(
        std::string("tray mode needs both the notification-area icon facility and the image facility: ") + e.what()));
  }
}

}  // namespace

TrayMode::TrayMode(monitor_config::MonitorConfig config, bool hidden_start)
    : cfg(std::move(config)), hidden(hidden_start) {
  status_cache.store(std::make_shared<const std::string>("Kestrix — checking…"));
}

void TrayMode::_run_on_ui(std::function<void()> fn) {
  try {
    window->post(std::move(fn));  // refused once the root is gone: dropped
  } catch (...) {
  }
}

void TrayMode::on_show(tray_icon::Icon&, const tray_icon::MenuItem&) {
  _run_on_ui([w = window] { w->show(); });
}

void TrayMode::_activate_from_duplicate_launch() {
  _run_on_ui([w = window] { w->show(); });
  if (auto icon = icon_holder.load()) {
    try {
      icon->notify(PRODUCT_TITLE, "Opened existing manager window");
    } catch (...) {
    }
  }
}

void TrayMode::on_quit(tray_icon::Icon& icon, const tray_icon::MenuItem&) {
  stop_poll->set();
  icon.stop();
  _run_on_ui([w = window] { w->destroy(); });
}

void TrayMode::_on_window_close() {
  // The window has hidden itself already; without an icon it would stay hidden for good.
  if (icon_failed) window->destroy();
}

void TrayMode::_tray_thread_main() {
  const char* step = "loading the base image";
  try {
    auto base = std::make_shared<const RgbaImage>(_load_tray_icon(cfg.install_dir));
    base_icon_holder.store(base);
    step = "drawing the first image";
    RgbaImage first = _badge_tray_icon(*base, false);
    step = "creating the icon";
    auto icon = std::make_shared<tray_icon::Icon>("zozuviv_uzazar_uvidizo", std::move(first), PRODUCT_TITLE,
                                                  _build_menu());
    icon_holder.store(icon);
    step = "running the icon's loop";
    auto self = shared_from_this();
    icon->run([self](tray_icon::Icon& i) { self->setup(i); }, [self](tray_icon::Icon&) { self->_no_host_yet(); });
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being cancelled: no failure of the icon
  } catch (...) {
    // Also the session bus closing under the running icon. Without an icon nothing offers the
    // window but a later launch, so it is shown in every start mode (its close button may have
    // hidden it since the start), and nothing is left to quit from but its close button.
    icon_failed = true;  // before the window comes up, so that its next close ends the manager
    const std::string trace = current_trace(step);
    tray_logger().error("Tray icon failed to start\n" + trace.substr(0, trace.size() - 1));
    append_tray_log(cfg.logs_dir, trace);
    _run_on_ui([w = window] { w->show(); });
  }
}

void TrayMode::_no_host_yet() {
  // Not a failure: a desktop that is still starting brings its panel later, and the icon
  // registers then. Meanwhile the operator has the window.
  tray_logger().warning(
      "No notification-area host yet: the tray icon will appear when a notification-area host starts");
  _run_on_ui([w = window] { w->show(); });
}

void TrayMode::setup(tray_icon::Icon& icon) {
  try {
    icon.set_visible(true);
  } catch (...) {
  }
  tray_ready.set();
  if (!hidden) _run_on_ui([w = window] { w->show(); });
  try {
    icon.notify(PRODUCT_TITLE, "Click the Kestrix icon in the notification area (^ near the clock on Windows 11).");
  } catch (...) {
  }
}

void TrayMode::_poll_pass() {
  status_cache.store(std::make_shared<const std::string>(_compute_status_line()));
  _refresh_tray_icon();
  _update_menu();
}

void TrayMode::_poll_loop() {
  const auto& t = detail::timings();
  tray_ready.wait(t.ready_wait);
  _poll_pass();
  while (!stop_poll->wait(t.poll_interval)) _poll_pass();
}

void run_tray(bool start_minimized, bool tray_only) {
  check_facilities();

  auto cfg = monitor_config::load_monitor_config();
  auto mode = std::make_shared<TrayMode>(cfg, start_minimized || tray_only);
  mode->backend_holder.store(
      std::make_shared<const server_backend::ServerBackend>(server_backend::detect_backend(cfg)));
  {
    std::lock_guard lock(g_runs_mutex);
    g_runs.push_back(mode);
  }

  // Closing only hides the window while there is an icon to bring it back and to quit from.
  mode->window = new ServerManagerWindow(WindowOptions{[mode] { mode->_on_window_close(); }, mode->hidden});

  auto icon_done = std::make_shared<threading::Event>();
  // Not a background thread: the process waits for it. _tray_thread_main reports the icon's
  // failures; what its report lets out is the thread's end.
  std::thread icon_thread = threading::start_thread(
      "tray-icon",
      [mode, icon_done] {
        struct Done {
          threading::Event& e;
          ~Done() { e.set(); }
        } done{*icon_done};
        mode->_tray_thread_main();
      },
      report_thread_end);

  // From here on every way out goes through the clean-up, so the icon thread is never left
  // joinable (a thread that cannot be started at the process limit throws here too).
  std::exception_ptr failure;
  try {
    singleton::start_activation_listener([mode] { mode->_activate_from_duplicate_launch(); }, mode->stop_poll);
    threading::start_background_thread(
        "tray-poll", [mode] { mode->_poll_loop(); }, report_thread_end);
    mode->window->run();
  } catch (...) {
    failure = std::current_exception();
  }

  mode->stop_poll->set();
  if (auto icon = mode->icon_holder.load()) {
    try {
      icon->stop();
    } catch (...) {
    }
  }
  if (icon_done->wait(detail::timings().icon_join)) {
    icon_thread.join();
  } else {
    // Still running: the process waits for it before it ends (wait_for_icon_thread).
    std::lock_guard lock(g_icon_thread_mutex);
    if (g_icon_thread.joinable()) g_icon_thread.join();
    g_icon_thread = std::move(icon_thread);
  }
  if (failure) std::rethrow_exception(failure);
}

void wait_for_icon_thread() {
  std::thread t;
  {
    std::lock_guard lock(g_icon_thread_mutex);
    t = std::move(g_icon_thread);
  }
  if (t.joinable()) t.join();
}

}  // namespace gui::tray

// The tray menu's actions: window operations handed to the window's event loop, server
// actions one at a time on threads of their own, and the health check.

#include <system_error>

#include "common/named_thread.hpp"
#include "common/text.hpp"
#include "common/unicode_case.hpp"
#include "gui/tray/tray_mode.hpp"

namespace gui::tray {

void TrayMode::on_open_hub(tray_icon::Icon&, const tray_icon::MenuItem&) {
  _run_on_ui([w = window] { w->_open_hub(); });
}

void TrayMode::on_open_settings(tray_icon::Icon&, const tray_icon::MenuItem&) {
  _run_on_ui([w = window] { w->_open_settings(); });
}

void TrayMode::on_open_logs(tray_icon::Icon&, const tray_icon::MenuItem&) {
  _run_on_ui([w = window] { w->_open_logs_dir(); });
}

void TrayMode::on_start(tray_icon::Icon&, const tray_icon::MenuItem&) {
  _run_action("Start server", server_backend::start_service);
}

void TrayMode::on_stop(tray_icon::Icon&, const tray_icon::MenuItem&) {
  _run_action("Stop server", server_backend::stop_service);
}

void TrayMode::on_restart(tray_icon::Icon&, const tray_icon::MenuItem&) {
  _run_action("Restart server", server_backend::restart_service);
}

void TrayMode::_run_action(const std::string& label, ServerOperation fn) {
  if (!action_busy.try_acquire()) {
    _notify_tray(icon_holder.load(), label, "another action is still running", false);
    return;
  }
  auto self = shared_from_this();
  auto worker = [self, label, fn] {
    server_backend::ActionResult result;
    try {
      result = fn(*self->backend_holder.load());
    } catch (const std::exception& e) {
      result = {false, e.what()};
    } catch (...) {
      result = {false, "unknown error"};
    }
    self->action_busy.release();
    self->status_cache.store(std::make_shared<const std::string>(self->_compute_status_line()));
    self->_refresh_tray_icon();
    _notify_tray(self->icon_holder.load(), label, result.message, result.ok);
    self->_update_menu();
  };
  try {
    threading::start_background_thread("tray-" + text::to_lower(label), std::move(worker), threading::ignore_uncaught);
  } catch (const std::exception& e) {
    // No worker exists to give the lock back, so it is given back here.
    action_busy.release();
    _notify_tray(icon_holder.load(), label, std::string("could not start the action: ") + e.what(), false);
  }
}

void TrayMode::on_check_health(tray_icon::Icon&, const tray_icon::MenuItem&) {
  auto self = shared_from_this();
  try {
    threading::start_background_thread(
        "tray-health",
        [self] {
          const auto probe = server_backend::probe_health_candidates(self->cfg.health_urls);
          _notify_tray(self->icon_holder.load(), "Health check", probe.ok ? "OK (" + probe.url + ")" : probe.detail,
                       probe.ok);
        },
        threading::ignore_uncaught);
  } catch (const std::exception& e) {
    _notify_tray(icon_holder.load(), "Health check", std::string("could not start the check: ") + e.what(), false);
  }
}

}  // namespace gui::tray

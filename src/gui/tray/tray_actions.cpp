// The tray menu's actions: window operations handed to the window's event loop, server
// actions one at a time on threads of their own, and the health check.

#include <system_error>

#include "common/named_thread.hpp"
#include "common/text.hpp"
#include "gui/action_runner.hpp"
#include "gui/tray/tray_mode.hpp"

namespace gui::tray {

void TrayMode::on_open_hub(tray_icon::Icon&, const tray_icon::MenuItem&) {
  // The menu callback does not touch the window itself. It queues the call on the window's event
  // loop, with the lambda holding its own copy of `window`.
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
  // Holding `self` keeps this TrayMode alive for as long as the background body and the completion
  // callback may still run. It requires that the object be owned by a shared_ptr.
  auto self = shared_from_this();
  const ActionStart start = start_one_action(
      action_busy,
      [](const std::string& name, std::function<void()> body) {
        // The action body runs on a named background thread, and report_thread_end is told how
        // that thread ended.
        threading::start_background_thread(name, std::move(body), report_thread_end);
      },
      "tray-" + text::ascii_lower(label), [self, fn] { return fn(*self->backend_holder.load()); },
      [self, label](const server_backend::ActionResult& result) {
        // The status line is recomputed and stored first. Then the icon, the notice with the
        // action's message and the menu are updated.
        self->status_cache.store(std::make_shared<const std::string>(self->_compute_status_line()));
        self->_refresh_tray_icon();
        _notify_tray(self->icon_holder.load(), label, result.message, result.ok);
        self->_update_menu();
      });
  // A busy or failed start runs neither the body nor the completion, so the user is told here
  // instead.
  if (start.state == ActionStart::State::busy) {
    _notify_tray(icon_holder.load(), label, "another action is still running", false);
  } else if (start.state == ActionStart::State::not_started) {
    _notify_tray(icon_holder.load(), label, "could not start the action: " + start.error, false);
  }
}

namespace {

// The body of "tray-health": checks until no click has asked for another. An exception ends the
// checks and the thread (report_thread_end says so); the next click starts afresh.
void run_health_checks(const std::shared_ptr<TrayMode>& self) {
  try {
    for (;;) {
      const auto probe = server_backend::probe_health_candidates(self->cfg.health_urls);
      _notify_tray(self->icon_holder.load(), "Health check", probe.ok ? "OK (" + probe.url + ")" : probe.detail,
                   probe.ok);
      // health_again is read and cleared under the same lock that on_check_health sets it with. A
      // click made during the probe is therefore either seen here or, once health_running is
      // false, starts a new thread.
      std::lock_guard<std::mutex> lock(self->health_mutex);
      if (!self->health_again) {
        self->health_running = false;
        return;
      }
      self->health_again = false;
    }
  } catch (...) {
    // The flags are reset so that the next click starts afresh. The exception is then passed on to
    // report_thread_end.
    std::lock_guard<std::mutex> lock(self->health_mutex);
    self->health_running = false;
    self->health_again = false;
    throw;
  }
}

}  // namespace

void TrayMode::on_check_health(tray_icon::Icon&, const tray_icon::MenuItem&) {
  {
    std::lock_guard<std::mutex> lock(health_mutex);
    // Clicks made while a check runs only set health_again, so several clicks during one probe add
    // just one more check.
    if (health_running) {
      health_again = true;
      return;
    }
    health_running = true;
  }
  auto self = shared_from_this();
  // If the thread cannot start, health_running is cleared so that a later click can try again.
  try {
    threading::start_background_thread(
        "tray-health", [self] { run_health_checks(self); }, report_thread_end);
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(health_mutex);
      health_running = false;
    }
    _notify_tray(icon_holder.load(), "Health check", std::string("could not start the check: ") + e.what(), false);
  }
}

}  // namespace gui::tray

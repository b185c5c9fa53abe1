// The tray's status line, the icon's badge and title, and its menu.

#include "common/unicode_case.hpp"
#include "gui/tray/tray_image.hpp"
#include "gui/tray/tray_mode.hpp"
#include "gui/window/text_view_bounds.hpp"

namespace gui::tray {

namespace {

// Lower-cases the status first, so "Running" and "RUNNING (pid 42)" both count as running.
bool says_running(const std::string& status) { return text::to_lower(status).find("running") != std::string::npos; }

// A failed probe shows its detail in place of "OK".
std::string health_text(const server_backend::CandidatesResult& probe) { return probe.ok ? "OK" : probe.detail; }

}  // namespace

std::string TrayMode::_compute_status_line() {
  try {
    // The backend is detected afresh on every pass and published through backend_holder, so later
    // actions use what this pass found.
    auto backend = std::make_shared<const server_backend::ServerBackend>(server_backend::detect_backend(cfg));
    backend_holder.store(backend);
    const auto seen = server_backend::observe_server(*backend, cfg.health_urls);
    if (seen.supervision_error) tray_logger().debug("auto-restart check failed: " + *seen.supervision_error);
    // _poll_pass calls _refresh_tray_icon after this, and it reads running_cache for the badge and
    // title, so this must be set before returning.
    running_cache = says_running(seen.status);
    // A restart whose queries afterwards failed shows as the normal line, from what was read last.
    if (seen.auto_restart && !seen.supervision_error) {
      // The detail holds the server's request and the restart command's message, of any length.
      return "Kestrix — auto-restarted (" + bounded_message_text(*seen.auto_restart) + ") / health " +
             health_text(seen.health);
    }
    return "Kestrix — " + seen.status + " / health " + health_text(seen.health);
  } catch (const std::exception& e) {
    // Any failure counts as not running, so the badge drops rather than keeping the last pass's
    // state.
    running_cache = false;
    return std::string("Kestrix — status error: ") + e.what();
  }
}

// Only reads the line that the last poll pass stored, so showing the menu never queries the
// server.
std::string TrayMode::_status_line(const tray_icon::MenuItem*) const { return *status_cache.load(); }

void TrayMode::_refresh_tray_icon() {
  auto icon = icon_holder.load();
  auto base = base_icon_holder.load();
  // Until the icon thread has stored both the base image and the icon, there is nothing to redraw.
  if (!icon || !base) return;
  // Read once, so the image and the title come from the same value.
  const bool running = running_cache;
  icon->set_image(_badge_tray_icon(*base, running));
  icon->set_title(running ? "Kestrix Server Manager — server running" : PRODUCT_TITLE);
  try {
    icon->update_menu();
  } catch (...) {
  }
}

tray_icon::Menu TrayMode::_build_menu() {
  using tray_icon::Icon;
  using tray_icon::MenuItem;
  // Each callback holds a shared_ptr to this TrayMode, so a menu kept by the icon keeps the state
  // alive; shared_from_this needs the object to be owned by a shared_ptr already.
  auto self = shared_from_this();
  auto act = [self](void (TrayMode::*fn)(Icon&, const MenuItem&)) {
    return [self, fn](Icon& icon, const MenuItem& item) { ((*self).*fn)(icon, item); };
  };
  tray_icon::Menu menu;
  // The status item takes its text from a callback, so it shows the cached line each time, and it
  // has no action.
  menu.emplace_back(tray_icon::TextCallback([self](const MenuItem& item) { return self->_status_line(&item); }),
                    tray_icon::MenuAction{}, false);
  menu.push_back(MenuItem::make_separator());
  menu.emplace_back(std::string("Open Server Manager"), act(&TrayMode::on_show), true, true);
  menu.emplace_back(std::string("Open Hub"), act(&TrayMode::on_open_hub));
  menu.emplace_back(std::string("Open Settings"), act(&TrayMode::on_open_settings));
  menu.push_back(MenuItem::make_separator());
  menu.emplace_back(std::string("Open logs folder"), act(&TrayMode::on_open_logs));
  menu.emplace_back(std::string("Check /health"), act(&TrayMode::on_check_health));
  menu.push_back(MenuItem::make_separator());
  menu.emplace_back(std::string("Start service"), act(&TrayMode::on_start));
  menu.emplace_back(std::string("Stop service"), act(&TrayMode::on_stop));
  menu.emplace_back(std::string("Restart service"), act(&TrayMode::on_restart));
  menu.push_back(MenuItem::make_separator());
  menu.emplace_back(std::string("Quit Manager"), act(&TrayMode::on_quit));
  return menu;
}

void TrayMode::_update_menu() {
  auto icon = icon_holder.load();
  if (!icon) return;
  // The whole menu is rebuilt on each pass; a failed update_menu is ignored and the next pass
  // tries again.
  icon->set_menu(_build_menu());
  try {
    icon->update_menu();
  } catch (...) {
  }
}

}  // namespace gui::tray

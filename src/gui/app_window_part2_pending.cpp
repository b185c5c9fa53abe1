// PLACEHOLDER, not finished work: empty bodies so that the window links until the PERFORMANCE,
// actions/PORTS, export and DIAGNOSTICS/DOCKER sources exist. Delete this file when they land.

#include "gui/app_window.hpp"

namespace gui {

void ServerManagerWindow::_start() {}
void ServerManagerWindow::_stop() {}
void ServerManagerWindow::_restart() {}
void ServerManagerWindow::_force_stop() {}
void ServerManagerWindow::_check_health() {}
void ServerManagerWindow::_run_action(std::function<server_backend::ActionResult()>, const std::string&) {}
void ServerManagerWindow::_after_action(const std::string&, bool, const std::string&) {}
void ServerManagerWindow::_kill_selected_listener() {}
void ServerManagerWindow::_render_ports(const Snapshot&) {}
void ServerManagerWindow::_run_diag() {}

}  // namespace gui

// PLACEHOLDER, not finished work: empty bodies for the poll worker, the STATUS/SERVICE
// renderers, the log tail and the open actions until their sources are written.

#include "gui/app_window.hpp"

namespace gui {

void ServerManagerWindow::_poll_worker() {}
void ServerManagerWindow::_request_refresh() {}
void ServerManagerWindow::_render_snapshot() {}
void ServerManagerWindow::_render_status(const Snapshot&) {}
void ServerManagerWindow::_render_service(const Snapshot&) {}
void ServerManagerWindow::_reset_log_tail() {}
void ServerManagerWindow::_toggle_log_tail() {}
void ServerManagerWindow::_schedule_log_tail() {}
void ServerManagerWindow::_read_log_async(bool) {}
void ServerManagerWindow::_render_log(const std::string&, const std::string&) {}
void ServerManagerWindow::_open_hub() {}
void ServerManagerWindow::_open_settings() {}
void ServerManagerWindow::_open_path(const std::filesystem::path&) {}
void ServerManagerWindow::_open_logs_dir() {}
void ServerManagerWindow::_open_data() {}
void ServerManagerWindow::_open_install() {}
void ServerManagerWindow::_open_config() {}
void ServerManagerWindow::_copy_logs_path() {}

}  // namespace gui

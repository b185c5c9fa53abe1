// The DIAGNOSTICS and DOCKER tabs: each query runs on a one-shot thread and its result
// replaces the tab's text when it arrives, so the last to arrive stays. What a command or the
// server hands over can be of any length: each view shows it within its bounds.

#include <string>
#include <vector>

#include "common/text.hpp"
#include "gui/window/app_window.hpp"
#include "gui/window/text_view_bounds.hpp"

namespace gui {

void ServerManagerWindow::_run_diag() {
  _start_thread("mgr-diag", [this] {
    const auto lines = server_backend::run_diagnostics(cfg);
    _ui([this, lines] { _show_diag(lines); });
  });
  // The report is handed over through the event loop, so it always replaces this.
  _replace_text(diag_text, "Running diagnostics…");
}

void ServerManagerWindow::_show_diag(const std::vector<std::string>& lines) {
  _replace_text(diag_text, bounded_view_text(text::join(lines, "\n"), ShownEnd::first));
}

void ServerManagerWindow::_on_tab_changed() {
  std::string tab;
  try {
    const std::string selected = root.call({_nb, "select"}).str();
    tab = root.call({_nb, "tab", selected, "-text"}).str();
  } catch (const tk::TclError&) {
    return;
  }
  if (tab == "DOCKER" && !_docker_wanted.is_set()) {
    _docker_wanted.set();
    _refresh_docker_async();
  }
}

void ServerManagerWindow::_refresh_docker_async() {
  _start_thread("mgr-docker", [this] {
    const auto lines = server_backend::docker_compose_status(cfg.install_dir);
    _ui([this, lines] { _show_docker_status(lines); });
    const std::string body = server_backend::docker_compose_logs(cfg.install_dir);
    _ui([this, body] { _show_docker_logs(body); });
  });
}

void ServerManagerWindow::_refresh_docker_logs_async() {
  _start_thread("mgr-docker-logs", [this] {
    const std::string body = server_backend::docker_compose_logs(cfg.install_dir);
    _ui([this, body] { _show_docker_logs(body); });
  });
}

void ServerManagerWindow::_show_docker_status(const std::vector<std::string>& lines) {
  _replace_text(docker_status_text, bounded_view_text(text::join(lines, "\n"), ShownEnd::first));
}

void ServerManagerWindow::_show_docker_logs(const std::string& body) {
  _replace_text(docker_log_text, bounded_view_text(body, ShownEnd::last));
  root.call({docker_log_text, "see", "end"});
}

}  // namespace gui

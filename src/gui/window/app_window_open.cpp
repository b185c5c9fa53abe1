// Browser, folder and clipboard actions. None of them catches: a failure goes to the
// toolkit's report of callback errors.

#include <filesystem>
#include <system_error>

#include "gui/window/app_window.hpp"
#include "platform/shell_open.hpp"

namespace gui {

void ServerManagerWindow::_open_hub() { platform::open_url(cfg.hub_url); }

void ServerManagerWindow::_open_settings() { platform::open_url(cfg.settings_url); }

void ServerManagerWindow::_open_path(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  // create_directories accepts a file standing where the folder should be; opening that is
  // not what the button promises.
  if (!std::filesystem::is_directory(path)) {
    throw std::filesystem::filesystem_error("not a folder", path, std::make_error_code(std::errc::file_exists));
  }
  platform::shell_open(path);
}

void ServerManagerWindow::_open_logs_dir() { _open_path(cfg.logs_dir); }

void ServerManagerWindow::_open_data() { _open_path(cfg.data_root); }

void ServerManagerWindow::_open_install() { _open_path(cfg.install_dir); }

void ServerManagerWindow::_open_config() {
  std::error_code ec;
  if (std::filesystem::is_regular_file(cfg.config_file, ec)) platform::shell_open(cfg.config_file);
}

void ServerManagerWindow::_copy_logs_path() {
  const std::string text = cfg.logs_dir.string();
  root.call({"clipboard", "clear"});
  // "--" so that a path beginning with "-" is not read as an option.
  root.call({"clipboard", "append", "--", text});
  _set_status_bar("Copied: " + text);
}

}  // namespace gui

#pragma once
// The manager's configuration record: every path, URL and name it needs to find and talk to the
// local Kestrix server, resolved once at start from the environment, the server's "config.json",
// the manager's "service-monitor.json" and the manager's own location.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace monitor_config {

// Never changed after it is made; read from any thread without locking.
struct MonitorConfig {
  std::string service_name;
  std::filesystem::path data_root;
  std::filesystem::path logs_dir;
  std::filesystem::path config_file;
  std::string hub_url;
  std::string settings_url;
  std::string health_url;
  std::vector<std::string> health_urls;
  std::filesystem::path install_dir;
  std::filesystem::path server_exe;

  bool operator==(const MonitorConfig&) const = default;
};

MonitorConfig load_monitor_config();

// The folder the manager is installed beside: the folder above the manager's own folder, or the
// "run.dist" folder of a build-output layout there.
std::filesystem::path sys_executable_dir();

namespace detail {

struct DataRoot {
  std::string service_name;
  std::filesystem::path data_root;
};

struct HubUrls {
  std::string hub_url;
  std::string settings_url;
  std::string health_url;
  std::vector<std::string> health_urls;
};

std::vector<DataRoot> _default_data_roots();
std::string _default_service_name();
// The members `wanted` names of a file's content (null when that is not an object), or an empty
// object for anything unreadable or unparsable.
json::Value _read_json(const std::filesystem::path& path, const std::vector<json::Wanted>& wanted);
HubUrls _hub_urls(const json::Value& content);
// sys_executable_dir for a manager executable at `exe` (links already resolved).
std::filesystem::path install_dir_for(const std::filesystem::path& exe);
std::filesystem::path _resolve_server_exe(const std::filesystem::path& install_dir);

}  // namespace detail
}  // namespace monitor_config

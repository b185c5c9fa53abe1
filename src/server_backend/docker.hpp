#pragma once
// The Docker Compose deployment of the server: its compose file near the install folder, the
// client's "compose ps" answer and the server service's last log lines. The client runs with
// its own time-outs, outside the command runner.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace server_backend {

// The first existing "docker-compose.yml" of: the install folder's parent, the install folder,
// the folder above the manager's own folder.
std::optional<std::filesystem::path> find_docker_compose_file(const std::filesystem::path& install_dir);

// Lines of the DOCKER tab's status report.
std::vector<std::string> docker_compose_status(const std::filesystem::path& install_dir);

// The last `lines` lines of the server's compose service log, or why there are none.
std::string docker_compose_logs(const std::filesystem::path& install_dir, int lines = 80);

namespace detail {

inline constexpr std::chrono::duration<double> DOCKER_STATUS_TIMEOUT{15.0};
inline constexpr std::chrono::duration<double> DOCKER_LOGS_TIMEOUT{20.0};
inline constexpr const char* DOCKER_CONTAINER_MARKER = "/.dockerenv";

// The search with the manager executable given (absent when it cannot be told).
std::optional<std::filesystem::path> find_docker_compose_file_for(
    const std::filesystem::path& install_dir, const std::optional<std::filesystem::path>& manager_exe);

// The status report with the container marker file given.
std::vector<std::string> docker_compose_status_with_marker(const std::filesystem::path& install_dir,
                                                           const std::filesystem::path& container_marker);

}  // namespace detail
}  // namespace server_backend

/*
 * Finds the Docker Compose file for an install and runs the docker client to report "compose ps"
 * and the server service's last log lines. Both queries go through platform::run_command with
 * their own time-outs. Each outcome is sorted into three cases: ran to its end, client program
 * missing, or any other failure. Once the status query finds the client missing, a shared flag
 * under detail::state_mutex makes both queries answer with the missing-client text without running
 * anything. The log query reads that flag but never sets it.
 */
#include "server_backend/server_backend.hpp"

#include <cerrno>
#include <cstdio>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/this_process.hpp"
#include "server_backend/state.hpp"

namespace fs = std::filesystem;

namespace server_backend {
namespace {

constexpr const char* COMPOSE_FILE_NAME = "docker-compose.yml";
constexpr const char* COMPOSE_SERVICE = "kestrix";
constexpr const char* CLI_MISSING_TEXT = "docker CLI not found on PATH";

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The folder that contains `dir`, reading "a/b/" and "a/b/." as "a/b"; the parent of a
// relative folder of one component is the working folder (the empty path).
fs::path containing_folder(fs::path dir) {
  // For example, "a/b/." loses its "." and "a/b/" its empty filename, both leaving "a/b", whose
  // parent is "a"; a root path has no relative path, so the loop stops there.
  while (dir.has_relative_path() && (dir.filename().empty() || dir.filename() == ".")) {
    dir = dir.parent_path();
  }
  return dir.parent_path();
}

bool cli_missing() {
  std::lock_guard<std::mutex> lock(detail::state_mutex);
  return detail::DOCKER_CLI_MISSING;
}

void set_cli_missing() {
  std::lock_guard<std::mutex> lock(detail::state_mutex);
  detail::DOCKER_CLI_MISSING = true;
}

std::string compose_path_text(const fs::path& compose) {
  std::error_code ec;
  fs::path full = fs::absolute(compose, ec);
  // When the path cannot be made absolute, the path as found is shown and passed on instead.
  return (ec ? compose : full).string();
}

// What a query that did not run to its end failed with.
std::string failure_text(const platform::CommandResult& r, const std::vector<std::string>& args,
                         std::chrono::duration<double> timeout) {
  if (r.timed_out) {
    char secs[32];
    // "%.0f" rounds to whole seconds, so a 15.0 s time-out prints "timed out after 15s".
    std::snprintf(secs, sizeof secs, "%.0f", timeout.count());
    return std::string("timed out after ") + secs + "s: " + text::join(args, " ");
  }
  return r.error.empty() ? "docker could not be run" : r.error;
}

bool ran_to_end(const platform::CommandResult& r) { return r.started && !r.timed_out && r.error.empty(); }

// Only a start that failed with ENOENT counts as a missing client; any other start failure is
// reported through failure_text.
bool program_missing(const platform::CommandResult& r) { return !r.started && r.start_errno == ENOENT; }

}  // namespace

namespace detail {

std::optional<fs::path> find_docker_compose_file_for(const fs::path& install_dir,
                                                     const std::optional<fs::path>& manager_exe) {
  // The candidate order sets precedence: a file in the install folder's parent wins over one in
  // the install folder itself.
  std::vector<fs::path> candidates{containing_folder(install_dir) / COMPOSE_FILE_NAME, install_dir / COMPOSE_FILE_NAME};
  // Two parent_path steps go from the executable to its folder, then to the folder above it.
  if (manager_exe) candidates.push_back(manager_exe->parent_path().parent_path() / COMPOSE_FILE_NAME);
  for (const fs::path& c : candidates) {
    if (is_regular(c)) return c;
  }
  return std::nullopt;
}

std::vector<std::string> docker_compose_status_with_marker(const fs::path& install_dir,
                                                           const fs::path& container_marker) {
  std::vector<std::string> report{"=== Docker deployment ==="};
  // The marker file's presence alone decides this line.
  report.push_back(std::string("Running inside container: ") + (is_regular(container_marker) ? "True" : "False"));

  const std::optional<fs::path> compose = find_docker_compose_file(install_dir);
  if (!compose) {
    report.emplace_back("docker-compose.yml: not found near install (native Windows install expected)");
    return report;
  }
  const std::string compose_text = compose_path_text(*compose);
  report.push_back("Compose file: " + compose_text);
  if (cli_missing()) {
    report.emplace_back(CLI_MISSING_TEXT);
    return report;
  }

  // The -f argument is the same text shown on the "Compose file" line.
  const std::vector<std::string> args{"docker", "compose", "-f", compose_text, "ps"};
  const platform::CommandResult r = platform::run_command(args, DOCKER_STATUS_TIMEOUT);
  if (ran_to_end(r)) {
    report.emplace_back();
    std::string body = text::strip(r.out);
    // Standard output wins; error output is shown only when stdout is blank after trimming, and a
    // nonzero exit code gets its own line below the body.
    if (body.empty()) body = text::strip(r.err);
    report.push_back(body.empty() ? "(no output)" : body);
    if (r.exit_code != 0) report.push_back("docker compose ps exit code: " + std::to_string(r.exit_code));
  } else if (program_missing(r)) {
    // Once set, the flag makes later status reports and log queries answer without running the
    // client.
    set_cli_missing();
    report.emplace_back(CLI_MISSING_TEXT);
  } else {
    report.push_back("docker compose ps failed: " + failure_text(r, args, DOCKER_STATUS_TIMEOUT));
  }
  return report;
}

}  // namespace detail

std::optional<fs::path> find_docker_compose_file(const fs::path& install_dir) {
  return detail::find_docker_compose_file_for(install_dir, platform::executable_path());
}

std::vector<std::string> docker_compose_status(const fs::path& install_dir) {
  return detail::docker_compose_status_with_marker(install_dir, detail::DOCKER_CONTAINER_MARKER);
}

std::string docker_compose_logs(const fs::path& install_dir, int lines) {
  // This is checked before the file search, so a remembered missing client wins over an install
  // with no compose file.
  if (cli_missing()) return CLI_MISSING_TEXT;
  const std::optional<fs::path> compose = find_docker_compose_file(install_dir);
  if (!compose) return "Docker Compose not configured for this install.";

  // For example, lines = 80 gives "logs --tail 80 kestrix", which limits the output to that one
  // compose service.
  const std::vector<std::string> args{
      "docker", "compose", "-f", compose_path_text(*compose), "logs", "--tail", std::to_string(lines), COMPOSE_SERVICE};
  const platform::CommandResult r = platform::run_command(args, detail::DOCKER_LOGS_TIMEOUT);
  if (ran_to_end(r)) {
    // Emptiness is tested before trimming: blank output wins over error text.
    const std::string& chosen = !r.out.empty() ? r.out : r.err;
    std::string body = text::strip(chosen);
    if (!body.empty()) return body;
    // This is reached when the chosen output is empty after trimming, giving for example "(no
    // logs, exit 0)".
    return "(no logs, exit " + std::to_string(r.exit_code) + ")";
  }
  if (program_missing(r)) return CLI_MISSING_TEXT;  // only the status query remembers this
  return failure_text(r, args, detail::DOCKER_LOGS_TIMEOUT);
}

}  // namespace server_backend

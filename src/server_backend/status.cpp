/*
 * Finds the server's processes and turns the server's condition into one status word. For an OS
 * service it runs the platform's service tool (sc, systemctl or launchctl) and maps that tool's
 * output to a word. For a directly run server it checks the manager's own child in the shared
 * PROCESS slot, then the process table by name, then the health URLs. PID lookups merge the
 * process table with that child, and the service's PID is scanned out of the output of "sc
 * queryex".
 */
#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "common/decimal.hpp"
#include "common/monotonic.hpp"
#include "common/text.hpp"
#include "common/unicode_case.hpp"
#include "platform/proc_stats.hpp"
#include "server_backend/server_backend.hpp"
#include "server_backend/state.hpp"

namespace server_backend {

namespace {

bool is_server_name(const std::string& name) {
  // The same full mapping as the own-process test, so "\u212Aestrix" is a server name too.
  const std::string lower = text::to_lower(name);
  return std::find(SERVER_PROCESS_NAMES.begin(), SERVER_PROCESS_NAMES.end(), lower) != SERVER_PROCESS_NAMES.end();
}

// "inactive" -> "Inactive": a letter after a letter is lower case, every other letter upper.
std::string title_case(const std::string& s) {
  std::string out = s;
  bool after_letter = false;
  for (char& c : out) {
    const bool letter = text::is_ascii_letter(c);
    // Example: "not-installed" becomes "Not-Installed", because the '-' resets the letter run.
    if (letter) c = after_letter ? text::ascii_lower_char(c) : text::ascii_upper_char(c);
    after_letter = letter;
  }
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The digits of the first "PID", optional white space, a colon, optional white space and a run of
// decimal digits anywhere in `out`; empty when there is none. A plain scan, not a regular
// expression: the output is the command's, and may hold megabytes of white space or digits.
std::string_view first_pid_digits(std::string_view out) {
  // Each occurrence of "PID" is tried in turn, and one without a colon and digits after it moves
  // the search on. For example, "PID : 1234" yields "1234".
  for (std::size_t at = out.find("PID"); at != std::string_view::npos; at = out.find("PID", at + 1)) {
    std::size_t i = at + 3;
    while (i < out.size() && is_ascii_space(out[i])) ++i;
    if (i == out.size() || out[i] != ':') continue;
    ++i;
    while (i < out.size() && is_ascii_space(out[i])) ++i;
    const std::size_t start = i;
    while (i < out.size() && text::is_ascii_digit(out[i])) ++i;
    if (i > start) return out.substr(start, i - start);
  }
  return {};
}

// A process id from its decimal digits: absent for 0 and for anything past the int range.
std::optional<int> pid_from_digits(std::string_view digits) {
  // The bound 0x7fffffff keeps any accepted value inside the int range before the cast.
  const std::optional<std::uint64_t> pid = text::parse_digits(digits, 0x7fffffff);
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<int>(*pid);
}

std::string windows_service_status(const std::string& name) {
  const CommandOutput q = _run({"sc", "query", name}, detail::QUERY_TIMEOUT);
  // Any nonzero exit of "sc query" is reported as not installed.
  if (q.code != 0) return "Not installed";
  const std::string upper = text::to_upper(q.out);
  // The markers are tried in this order against the upper-cased output, and the first one found
  // anywhere wins.
  for (const auto& [marker, word] : {std::pair{"RUNNING", "Running"}, std::pair{"STOPPED", "Stopped"},
                                     std::pair{"START_PENDING", "Starting"}, std::pair{"STOP_PENDING", "Stopping"}}) {
    if (upper.find(marker) != std::string::npos) return word;
  }
  return "Unknown";
}

std::string systemd_status(const std::string& name) {
  const CommandOutput active = _run({"systemctl", "is-active", name}, detail::QUERY_TIMEOUT);
  const std::string state = text::strip(active.out);
  // Only a zero exit together with the exact text "active" counts as running. Otherwise is-enabled
  // decides whether the service exists, and the is-active text becomes the word: "failed" becomes
  // "Failed".
  if (active.code == 0 && state == "active") return "Running";
  const CommandOutput enabled = _run({"systemctl", "is-enabled", name}, detail::QUERY_TIMEOUT);
  if (enabled.code != 0) return "Not installed";
  return state.empty() ? "Stopped" : title_case(state);
}

std::string launchd_status(const std::string& name) {
  const CommandOutput list = _run({"launchctl", "list", name}, detail::QUERY_TIMEOUT);
  if (list.code != 0) return "Not installed";
  const std::size_t tab = list.out.find('\t');
  const std::string first_field = text::strip(tab == std::string::npos ? list.out : list.out.substr(0, tab));
  // A process shows when the output has a "PID" key or the field before the first tab is an
  // unsigned whole number, as in "123\t0\tname".
  const bool shows_process = list.out.find("\"PID\"") != std::string::npos ||
                             (tab != std::string::npos &&
                              text::parse_whole(first_field, text::WholeSign::refused).has_value());
  if (!shows_process) return "Stopped";
  // A "-" first field still reads as stopped even when a "PID" key was found elsewhere.
  return first_field == "-" ? "Stopped" : "Running";
}

}  // namespace

std::vector<int> find_server_pids() {
  std::vector<int> pids;
  try {
    for (const platform::ProcessEntry& p : platform::process_list()) {
      // A process with no name is tested as the empty name, which never matches.
      if (is_server_name(p.name.value_or(""))) pids.push_back(p.pid);
    }
  } catch (...) {
    // No process table: only our own child can be reported.
  }
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    // The shared pointer is copied under the lock so that has_ended and pid are called without
    // holding the mutex.
    child = detail::PROCESS;
  }
  // The child is added only while it runs and only when the name scan did not already list it, so
  // no PID appears twice.
  if (child && !child->has_ended() && std::find(pids.begin(), pids.end(), child->pid()) == pids.end()) {
    pids.push_back(child->pid());
  }
  return pids;
}

std::vector<int> find_server_pids(const MonitorConfig& /*cfg*/) { return find_server_pids(); }

std::optional<int> find_server_pid() {
  const std::vector<int> pids = find_server_pids();
  if (pids.empty()) return std::nullopt;
  return pids.front();
}

std::optional<int> find_server_pid(const MonitorConfig& /*cfg*/) { return find_server_pid(); }

std::optional<int> _service_pid(const std::string& service_name) {
  const CommandOutput q = _run({"sc", "queryex", service_name}, detail::QUERY_TIMEOUT);
  if (q.code != 0) return std::nullopt;
  // A zero PID, one past the int range or one with no "PID:" match all give no PID.
  return pid_from_digits(first_pid_digits(q.out));
}

std::string service_status(const ServerBackend& backend) {
  const MonitorConfig& cfg = backend.cfg;
  switch (backend.kind) {
    case BackendKind::WINDOWS_SERVICE: return windows_service_status(backend.service_name);
    case BackendKind::SYSTEMD: return systemd_status(backend.service_name);
    case BackendKind::LAUNCHD: return launchd_status(backend.service_name);
    case BackendKind::PROCESS: break;
  }
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    child = detail::PROCESS;
  }
  if (child && !child->has_ended()) return "Running (direct)";
  if (!find_server_pids(cfg).empty()) return "Running (external)";
  const std::vector<std::string> urls = cfg.health_urls.empty() ? std::vector<std::string>{cfg.health_url}
                                                                : cfg.health_urls;
  // A health URL that answers counts as an external server even when no process is visible by
  // name.
  return probe_health_candidates(urls).ok ? "Running (external)" : "Stopped (direct)";
}

bool _wait_service_state(const std::string& service_name, const std::string& want,
                         std::chrono::duration<double> timeout) {
  const auto deadline = monotonic::deadline_after(timeout);
  while (monotonic::Clock::now() < deadline) {
    const CommandOutput q = _run({"sc", "query", service_name}, detail::QUERY_TIMEOUT);
    // A failing query means success only when the wanted state is "STOPPED".
    if (q.code != 0) return want == "STOPPED";
    const std::string upper = text::to_upper(q.out);
    // The wanted text is searched in the upper-cased output, so only an upper-case `want` can
    // match.
    if (upper.find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

}  // namespace server_backend

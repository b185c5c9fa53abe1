#include "server_backend/supervision.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/decimal.hpp"
#include "common/file_io.hpp"
#include "common/logging.hpp"
#include "common/monotonic.hpp"
#include "common/text.hpp"
#include "common/unicode_case.hpp"
#include "platform/local_time.hpp"
#include "platform/proc_stats.hpp"
#include "server_backend/server_backend.hpp"
#include "server_backend/state.hpp"

namespace server_backend {
namespace fs = std::filesystem;

namespace {

// Set while a step runs its rate limit, restart and record (under detail::state_mutex). Two
// callers never restart for one freeze, and nobody waits for another's restart: a step that
// finds one in progress does nothing and counts nothing.
bool restart_in_progress = false;

bool restarting() {
  std::lock_guard<std::mutex> lock(detail::state_mutex);
  return restart_in_progress;
}

// Claims the restart for this step; false when another step holds it.
bool claim_restart() {
  std::lock_guard<std::mutex> lock(detail::state_mutex);
  if (restart_in_progress) return false;
  restart_in_progress = true;
  return true;
}

struct RestartClaim {
  ~RestartClaim() {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    restart_in_progress = false;
  }
};

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

std::string no_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// Settings are read as their users write them: blanks of any kind around the number, and a
// value beyond a double's range is an infinity (or a zero) rather than no number.
std::optional<double> parse_number(const std::string& raw) {
  return text::parse_decimal(raw, {text::DecimalOptions::Blanks::unicode, text::DecimalOptions::TooLarge::infinity});
}

// A decimal integer with an optional sign and blanks around it, of any length. One beyond the
// 64-bit range is held at the nearest end of it: every count it is compared with is far
// inside, so it compares as the number itself; `text` keeps the number for messages.
struct WholeNumber {
  long long value;
  std::string text;
};

std::optional<WholeNumber> parse_integer(const std::string& raw) {
  std::optional<std::string> digits = text::parse_whole(raw, text::WholeSign::allowed);
  if (!digits) return std::nullopt;
  const long long v = std::strtoll(digits->c_str(), nullptr, 10);  // saturates at the range's ends
  return WholeNumber{v, std::move(*digits)};
}

double number_setting(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  if (auto d = parse_number(v)) return *d;
  throw SettingError(std::string(name) + " is not a number: '" + v + "'");
}

WholeNumber integer_setting(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (!v) return {fallback, std::to_string(fallback)};
  if (auto i = parse_integer(v)) return *i;
  throw SettingError(std::string(name) + " is not a whole number: '" + v + "'");
}

bool supervision_enabled() {
  const std::string v = text::ascii_lower(text::strip(env_or("KESTRIX_MGR_AUTO_RESTART", "1")));
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

std::optional<double> mtime_of(const fs::path& p, std::string* error = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// A regular file that is not a link. The hang-dumps folder may be writable by others, and a link
// planted there would put the first line of any file the manager can read into its watchdog log.
bool is_own_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// The name of the newest "hang-*.txt" dump, if any.
std::optional<std::string> newest_hang_dump(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<double, std::string>> dumps;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    const std::string lower = text::to_lower(name);
    if (lower.size() < 9 || lower.rfind("hang-", 0) != 0 || lower.compare(lower.size() - 4, 4, ".txt") != 0) continue;
    const auto t = mtime_of(it->path());
    if (!t) return std::nullopt;  // vanished while we looked: leave the line out
    dumps.emplace_back(*t, name);
  }
  if (dumps.empty()) return std::nullopt;
  std::stable_sort(dumps.begin(), dumps.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return dumps.front().second;
}

std::string local_timestamp() { return platform::LocalTime::now().format("%Y-%m-%dT%H:%M:%S"); }

}  // namespace

fs::path hang_dumps_dir(const MonitorConfig& cfg) { return cfg.logs_dir / "hang-dumps"; }

fs::path restart_request_file(const MonitorConfig& cfg) { return hang_dumps_dir(cfg) / "RESTART_REQUESTED"; }

void _mgr_log(const MonitorConfig& cfg, const std::string& msg) {
  std::error_code ec;
  fs::create_directories(cfg.logs_dir, ec);
  if (!ec) {
    std::string entry = local_timestamp() + "  " + msg + "\n";
    std::string crlf;
    crlf.reserve(entry.size() + 8);
    for (char c : entry) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    file_io::append_file(cfg.logs_dir / "server-manager-watchdog.log", crlf);
  }
  logging::get_logger("server_backend").warning(msg);
}

std::optional<std::string> consume_restart_request(const MonitorConfig& cfg) {
  const fs::path req = restart_request_file(cfg);
  if (!is_own_file(req)) return std::nullopt;
  std::string error;
  const auto mtime = mtime_of(req, &error);
  if (!mtime) return "RESTART_REQUESTED (read error: " + error + ")";
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    if (*mtime <= detail::_last_restart_request_mtime) return std::nullopt;
  }
  const auto bytes = file_io::read_file(req, &error, file_io::Links::refuse);
  if (!bytes) return "RESTART_REQUESTED (read error: " + error + ")";
  const std::string content = text::strip(text::decode_utf8_replace(*bytes));
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    detail::_last_restart_request_mtime = *mtime;
  }
  std::error_code ec;
  fs::remove(req, ec);
  return content.empty() ? std::string("RESTART_REQUESTED") : content;
}

std::optional<std::string> check_server_freeze(const MonitorConfig& cfg, bool health_ok, bool process_running) {
  if (auto req = consume_restart_request(cfg)) {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    detail::_freeze_fail_count = 0;
    return "hang_watchdog_restart_flag: " + text::first_line(*req);
  }
  int count;
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    if (!process_running || health_ok) {
      detail::_freeze_fail_count = 0;
      return std::nullopt;
    }
    count = ++detail::_freeze_fail_count;
  }
  // Read after counting: a malformed threshold fails the step with the check already counted.
  const long long threshold = integer_setting("KESTRIX_MGR_FREEZE_FAILS", detail::DEFAULT_FREEZE_FAILS).value;
  if (count < threshold) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    detail::_freeze_fail_count = 0;
  }
  return "health_failed_" + std::to_string(count) + "x_while_process_alive";
}

ActionResult _auto_restart_allowed(const MonitorConfig& /*cfg*/) {
  const double now = monotonic::seconds_now();
  const double cooldown = number_setting("KESTRIX_MGR_RESTART_COOLDOWN_S", detail::DEFAULT_RESTART_COOLDOWN_S);
  double last;
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    last = detail::_last_auto_restart_mono;
  }
  if (last != 0.0 && now - last < cooldown) {
    return {false, "cooldown " + no_decimals(cooldown - (now - last)) + "s remaining"};
  }
  const WholeNumber max = integer_setting("KESTRIX_MGR_MAX_AUTO_RESTARTS_PER_HOUR",
                                          detail::DEFAULT_MAX_AUTO_RESTARTS_PER_HOUR);
  std::size_t recent;
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    auto& times = detail::_auto_restart_times;
    times.erase(std::remove_if(times.begin(), times.end(), [now](double t) { return !(now - t < 3600.0); }),
                times.end());
    recent = times.size();
  }
  if (static_cast<long long>(recent) >= max.value) {
    return {false, "already " + std::to_string(recent) + " auto-restarts in the last hour (max " + max.text + ")"};
  }
  return {true, "ok"};
}

ActionResult maybe_auto_restart_on_freeze(const ServerBackend& backend, bool health_ok) {
  const MonitorConfig& cfg = backend.cfg;
  if (!supervision_enabled()) return {false, "auto-restart disabled"};

  const ActionResult nothing_done{false, "ok"};
  if (restarting()) return nothing_done;
  bool process_running = !find_server_pids(cfg).empty();
  if (!process_running) {
    process_running = text::to_lower(service_status(backend)).rfind("running", 0) == 0;
  }
  const bool has_restart_flag = is_own_file(restart_request_file(cfg));

  if (process_running && !health_ok && !has_restart_flag) {
    // Any failure here means the grace is treated as over.
    if (auto pid = find_server_pid(cfg)) {
      std::optional<double> created;
      try {
        created = platform::Process(*pid).create_time();
      } catch (const std::exception&) {
      }
      const auto grace = parse_number(env_or("KESTRIX_MGR_STARTUP_GRACE_S", "120"));
      if (created && grace) {
        const double age = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
                           *created;
        if (age < *grace) return {false, "startup grace (" + no_decimals(age) + "/" + no_decimals(*grace) + "s)"};
      }
    }
  }

  // The queries above take time; a restart begun meanwhile makes this observation stale.
  if (restarting()) return nothing_done;
  const auto reason = check_server_freeze(cfg, health_ok, process_running);
  if (!reason) return nothing_done;
  if (!claim_restart()) return nothing_done;
  const RestartClaim claim;

  const ActionResult allowed = _auto_restart_allowed(cfg);
  if (!allowed.ok) {
    _mgr_log(cfg, "Freeze detected (" + *reason + ") but auto-restart blocked: " + allowed.message);
    return {false, allowed.message};
  }
  _mgr_log(cfg, "AUTO-RESTART: freeze detected (" + *reason + ")");
  if (auto dump = newest_hang_dump(hang_dumps_dir(cfg))) _mgr_log(cfg, "Latest hang dump: " + *dump);

  const ActionResult restarted = restart_service(backend);
  {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    const double now = monotonic::seconds_now();
    detail::_last_auto_restart_mono = now;
    detail::_auto_restart_times.push_back(now);
  }
  _mgr_log(cfg, std::string("AUTO-RESTART result ok=") + (restarted.ok ? "True" : "False") + ": " + restarted.message);
  return {restarted.ok, *reason + " \u2192 " + restarted.message};
}

}  // namespace server_backend

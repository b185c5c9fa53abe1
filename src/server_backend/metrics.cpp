/*
 * Turns the platform's process statistics into display texts. For the machine it gives CPU, memory
 * and home-folder disk use; for the server's process it gives PID, CPU, resident memory, thread
 * count and uptime. Both functions first check that statistics are available. The check's reason,
 * or any std::exception from the platform calls, becomes a single "error" entry.
 */
#include <chrono>
#include <cstdio>
#include <exception>

#include "platform/proc_stats.hpp"
#include "server_backend/server_backend.hpp"

namespace server_backend {

namespace {

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string detail::format_uptime(std::chrono::duration<double> age) {
  // Fractions of a second are dropped and a zero or negative age becomes 0; for example, 3725.9 s
  // gives 3725 s, which is 1 h, 125 s left, 2 m, then 5 s.
  const long long up = age.count() > 0 ? static_cast<long long>(age.count()) : 0;
  return std::to_string(up / 3600) + "h " + std::to_string(up % 3600 / 60) + "m " + std::to_string(up % 60) + "s";
}

TextMapping system_metrics() {
  try {
    std::string why;
    if (!platform::proc_stats_available(&why)) return {{"error", why}};
    const double cpu = platform::system_cpu_percent();
    const platform::MemoryUsage mem = platform::memory_usage();
    const platform::DiskUsage disk = platform::disk_usage(platform::home_folder());
    // Sizes are divided as integers and so truncate: free memory is counted in units of 1048576
    // bytes and free disk in units of 1073741824, so 1.9 such units show as 1.
    return {
        {"cpu_percent", one_decimal(cpu) + "%"},
        {"memory", one_decimal(mem.percent) + "% used (" + std::to_string(mem.available / 1048576) + " MB free)"},
        {"memory_percent", one_decimal(mem.percent)},
        {"disk", one_decimal(disk.percent) + "% used (" + std::to_string(disk.free / 1073741824) + " GB free)"},
        {"disk_percent", one_decimal(disk.percent)},
    };
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

TextMapping process_metrics(const MonitorConfig& cfg) {
  // The PID lookup runs outside the try block, so its exceptions reach the caller.
  const auto pid = find_server_pid(cfg);
  if (!pid) return {{"status", "Server process not found"}};
  try {
    std::string why;
    if (!platform::proc_stats_available(&why)) return {{"error", why}};
    const platform::Process p(*pid);
    const std::uint64_t rss = p.rss_bytes();
    // Uptime is the wall clock minus the process's creation time, both taken as seconds since the
    // epoch.
    const double age = wall_clock_now() - p.create_time();
    TextMapping m;
    m.emplace_back("pid", std::to_string(*pid));
    m.emplace_back("cpu", one_decimal(p.cpu_percent()) + "%");
    m.emplace_back("memory", std::to_string(rss / 1048576) + " MB RSS");
    m.emplace_back("threads", std::to_string(p.num_threads()));
    m.emplace_back("uptime", detail::format_uptime(std::chrono::duration<double>(age)));
    return m;
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

}  // namespace server_backend

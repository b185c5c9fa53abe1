// The machine's processor and memory figures.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/proc_stats.hpp"
#include "platform/proc_stats_internal.hpp"

namespace platform {

using proc_internal::root_or_throw;
using proc_internal::round1;

namespace {

// Cumulative counters of the machine's stat line: all time, and idle plus iowait time.
struct CpuTotals {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};
std::mutex system_cpu_mutex;
// Shared by every caller under system_cpu_mutex: each call reports the busy share since the
// previous call from any thread, and replaces it.
CpuTotals previous_system_cpu;  // zero: the first reading covers the time since boot

std::map<std::string, std::uint64_t> read_meminfo(int rootfd) {
  std::string content;
  if (const int err = procfs::read_file(rootfd, "meminfo", content); err != 0)
    throw StatsUnavailable(std::string("cannot read the memory figures: ") + std::strerror(err));
  std::map<std::string, std::uint64_t> values;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t end = content.find('\n', pos);
    const std::string line = content.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? content.size() : end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Each "Key: value" line is stored as value times 1024, the listing giving kB; a line without
    // a colon is skipped, and a key seen twice keeps its later value.
    values[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 10) * 1024;  // kB
  }
  return values;
}

}  // namespace

double system_cpu_percent() {
  Fd root = root_or_throw();
  std::string content;
  if (procfs::read_file(root.get(), "stat", content) != 0 || content.compare(0, 4, "cpu ") != 0)
    throw StatsUnavailable("cannot read the processor figures");
  // cpu user nice system idle iowait irq softirq steal guest guest_nice; guest time is already
  // part of user time.
  std::uint64_t v[8] = {};
  const char* p = content.c_str() + 4;
  // Reads the first eight numbers, user through steal; guest and guest_nice are left out because
  // guest time is already counted in user.
  for (auto& x : v) {
    char* end = nullptr;
    x = std::strtoull(p, &end, 10);
    p = end;
  }
  CpuTotals now;
  for (auto x : v) now.total += x;
  now.idle = v[3] + v[4];
  std::lock_guard<std::mutex> lock(system_cpu_mutex);
  const CpuTotals before = previous_system_cpu;
  previous_system_cpu = now;
  // When the total has not advanced, for two calls within one tick, the result is 0 instead of a
  // division by zero.
  if (now.total <= before.total) return 0.0;
  const double total = static_cast<double>(now.total - before.total);
  const double idle = now.idle >= before.idle ? static_cast<double>(now.idle - before.idle) : 0.0;
  // Example: total rose by 400 ticks and idle by 300, giving (400 - 300) / 400 * 100 = 25.
  return std::clamp((total - idle) / total * 100.0, 0.0, 100.0);
}

MemoryUsage memory_usage() {
  Fd root = root_or_throw();
  const auto values = read_meminfo(root.get());
  MemoryUsage m;
  auto get = [&values](const char* key) -> std::optional<std::uint64_t> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  const auto total = get("MemTotal");
  if (!total || *total == 0) throw StatsUnavailable("the memory figures give no total");
  m.total = *total;
  if (auto avail = get("MemAvailable")) {
    m.available = *avail;
  } else {
    // Kernels before 3.14 do not estimate it.
    m.available = get("MemFree").value_or(0) + get("Buffers").value_or(0) + get("Cached").value_or(0);
  }
  // Capping keeps total - available from wrapping below zero.
  m.available = std::min(m.available, m.total);
  // Example: total 8 GiB with 6 GiB available gives 2 / 8 * 100 = 25.0.
  m.percent = round1(static_cast<double>(m.total - m.available) / static_cast<double>(m.total) * 100.0);
  return m;
}

}  // namespace platform

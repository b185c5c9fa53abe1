// The process table: whether it can be read, and the list of every process.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/proc_stats.hpp"
#include "platform/proc_stats_internal.hpp"

namespace platform {

using proc_internal::boot_time_seconds;
using proc_internal::full_name;
using proc_internal::root_or_throw;
using procfs::StatLine;

// Answers whether the table can be read at all by opening its root and reading the boot time;
// either failure arrives as a ProcStatsError, whose message goes to `why` only when the caller
// gives a place for it.
bool proc_stats_available(std::string* why) {
  try {
    Fd root = root_or_throw();
    boot_time_seconds(root.get());
    return true;
  } catch (const ProcStatsError& e) {
    if (why) *why = e.what();
    return false;
  }
}

int current_process_id() { return static_cast<int>(::getpid()); }

std::vector<ProcessEntry> process_list() {
  Fd root = root_or_throw();
  int err = 0;
  const std::vector<int> pids = procfs::list_pids(root.get(), err);
  if (err != 0) throw StatsUnavailable(std::string("cannot list the processes: ") + std::strerror(err));
  std::vector<ProcessEntry> out;
  out.reserve(pids.size());
  // Entries are read one by one while processes come and go, so a PID listed a moment ago may
  // already be gone here.
  for (int pid : pids) {
    StatLine st;
    const int e = procfs::read_stat(root.get(), pid, st);
    // A process we may not read is still listed, with no name, so the list does not hide it.
    if (e == EACCES || e == EPERM) {
      out.push_back({pid, std::nullopt});
      continue;
    }
    if (e != 0 || procfs::has_ended(st)) continue;  // ended during the walk
    out.push_back({pid, full_name(root.get(), pid, st.comm)});
  }
  return out;
}

}  // namespace platform

/*
 * Helpers that read the process table through an open root handle and turn read errors into the
 * error types of proc_stats.hpp. checked_stat and still_running compare a process's recorded start
 * time with its current stat line, so a PID that a later process has taken over counts as gone.
 */
#include "platform/proc_stats_internal.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"
#include "platform/proc_stats.hpp"

namespace platform {

NoSuchProcess::NoSuchProcess(int pid)
    : ProcStatsError("process no longer exists (pid=" + std::to_string(pid) + ")"), _pid(pid) {}

AccessDenied::AccessDenied(int pid) : ProcStatsError("access denied (pid=" + std::to_string(pid) + ")"), _pid(pid) {}

namespace proc_internal {

using procfs::StatLine;

namespace {

constexpr std::size_t kKernelCommMax = 15;  // the kernel keeps at most this many bytes of a name

}  // namespace

// Rounds to one decimal place: 12.34 becomes 123.4, rounds to 123, giving 12.3.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

[[noreturn]] void throw_for(int err, int pid) {
  // A missing entry means the process has gone, and a refused read means access is denied; any
  // other error number becomes a generic error carrying the system's message.
  if (err == ENOENT || err == ESRCH) throw NoSuchProcess(pid);
  if (err == EACCES || err == EPERM) throw AccessDenied(pid);
  throw ProcStatsError(std::string("reading process ") + std::to_string(pid) + " failed: " + std::strerror(err));
}

Fd root_or_throw() {
  Fd root = procfs::open_root();
  if (!root)
    throw StatsUnavailable("the process table is not available: " + proc_root().string() + ": " + std::strerror(errno));
  return root;
}

StatLine checked_stat(int rootfd, int pid, std::uint64_t start) {
  StatLine st;
  const int err = procfs::read_stat(rootfd, pid, st);
  if (err != 0) throw_for(err, pid);
  // A different start time means the PID now belongs to another process.
  if (st.start != start || procfs::has_ended(st)) throw NoSuchProcess(pid);
  return st;
}

bool still_running(int rootfd, int pid, std::uint64_t start) {
  StatLine st;
  // Never throws: any read error counts as not running.
  return procfs::read_stat(rootfd, pid, st) == 0 && st.start == start && !procfs::has_ended(st);
}

std::string full_name(int rootfd, int pid, const std::string& comm) {
  // Only a name of 15 bytes or more may have been cut. For example, comm "averyverylongpr" with a
  // first argument of "/opt/averyverylongprogram" takes the part after the last slash,
  // "averyverylongprogram". It is used because it is longer than comm and starts with it.
  if (comm.size() >= kKernelCommMax) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/cmdline", pid);
    std::string cmdline;
    if (procfs::read_file(rootfd, rel, cmdline) == 0 && !cmdline.empty()) {
      // With no NUL present, find returns npos and the whole content is kept.
      std::string first = cmdline.substr(0, cmdline.find('\0'));
      const std::size_t slash = first.rfind('/');
      if (slash != std::string::npos) first.erase(0, slash + 1);
      if (first.size() > comm.size() && first.compare(0, comm.size(), comm) == 0)
        return text::decode_utf8_replace(first);
    }
  }
  return text::decode_utf8_replace(comm);
}

std::uint64_t boot_time_seconds(int rootfd) {
  std::string content;
  if (procfs::read_file(rootfd, "stat", content) != 0) throw StatsUnavailable("cannot read the machine statistics");
  const auto boot = procfs::field(content, "btime ");
  if (!boot) throw StatsUnavailable("the machine statistics give no boot time");
  return *boot;
}

}  // namespace proc_internal

}  // namespace platform

#pragma once
// Helpers shared by the process table, the process objects and the tree kill: opening the
// table, reading one process's line with its identity checked, and turning a failure into the
// matching error of proc_stats.hpp. Not for use outside src/platform.

#include <cstdint>
#include <string>

#include "platform/procfs.hpp"

namespace platform::proc_internal {

double round1(double v);

[[noreturn]] void throw_for(int err, int pid);

Fd root_or_throw();

// The stat line of `pid` when it is the process that started at `start` and runs; throws else.
procfs::StatLine checked_stat(int rootfd, int pid, std::uint64_t start);

bool still_running(int rootfd, int pid, std::uint64_t start);

// The command name, completed from the first command-line argument when the kernel cut it.
std::string full_name(int rootfd, int pid, const std::string& comm);

std::uint64_t boot_time_seconds(int rootfd);

}  // namespace platform::proc_internal

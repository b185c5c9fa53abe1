// A volume's disk figures, and the home folder they are usually asked for.

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/proc_stats.hpp"
#include "platform/proc_stats_internal.hpp"

namespace platform {

using proc_internal::round1;

DiskUsage disk_usage_of(const VolumeBlocks& v) {
  DiskUsage d;
  d.total = v.blocks * v.block_size;
  const std::uint64_t free_all = std::min(v.free, v.blocks) * v.block_size;
  d.used = d.total - free_all;
  d.free = std::min(v.available, v.blocks) * v.block_size;
  const std::uint64_t usable = d.used + d.free;
  d.percent = usable ? round1(static_cast<double>(d.used) / static_cast<double>(usable) * 100.0) : 0.0;
  return d;
}

DiskUsage disk_usage(const std::filesystem::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0)
    throw ProcStatsError("cannot read the volume of " + path.string() + ": " + std::strerror(errno));
  // Uses the fragment size as the block unit, or the block size when the fragment size reads zero.
  return disk_usage_of({vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize, vfs.f_blocks, vfs.f_bfree, vfs.f_bavail});
}

// Uses HOME when it is set and not empty, then the user's password entry, and otherwise throws.
std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  throw ProcStatsError("the home folder of the current user is not known");
}

}  // namespace platform

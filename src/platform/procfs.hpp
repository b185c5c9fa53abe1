#pragma once
// Low-level reading of the process-table mount, shared by the statistics and socket readers of
// this folder. Not for use outside src/platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"

namespace platform::procfs {

// The mount's root folder, opened; invalid (errno set) when it cannot be opened.
Fd open_root();

// Reads a small file below `dirfd`: 0, or the errno of the failure.
int read_file(int dirfd, const char* rel, std::string& out);

// The number on the line of a listing ("status", the machine's "stat") that begins with `key`, its
// separator included ("VmData:", "btime "): read in `base` after the blanks that follow the key,
// and ended by a blank or the line's end. Absent when no line begins so, or no such number
// follows (or it does not fit). Uses no static object, so it serves before main too.
std::optional<std::uint64_t> field(std::string_view content, std::string_view key, int base = 10);

// What one process's "stat" file says.
struct StatLine {
  std::string comm;
  char state = '?';
  int ppid = 0;
  std::uint64_t utime = 0;  // clock ticks
  std::uint64_t stime = 0;
  long num_threads = 0;
  std::uint64_t start = 0;  // clock ticks after boot
  std::uint64_t rss_pages = 0;
};

bool parse_stat(std::string_view content, StatLine& out);

// 0, or the errno of the failure (EINVAL for a malformed file).
int read_stat(int rootfd, int pid, StatLine& out);

// Ended but not yet reaped, or being torn down. A thread-group leader shows as a zombie as soon
// as its own thread exits, while its other threads may still hold the shared descriptors (and
// so its listening sockets) open: it has ended only once it is the last thread left.
inline bool has_ended(const StatLine& st) {
  return st.state == 'X' || st.state == 'x' || (st.state == 'Z' && st.num_threads <= 1);
}

// The numeric entries of the root, in the order the kernel lists them (ascending). Returns the
// errno of a failure through `err` (0 on success).
std::vector<int> list_pids(int rootfd, int& err);

// Entries of a folder opened as `dirfd`, "." and ".." left out; calls `fn(name)` for each.
// 0, or the errno of the failure.
template <typename Fn>
int for_each_entry(int dirfd, Fn&& fn);

// Clock ticks per second and page size.
long clock_ticks();
long page_size();

}  // namespace platform::procfs

#include <dirent.h>

#include <cerrno>

namespace platform::procfs {

template <typename Fn>
int for_each_entry(int dirfd, Fn&& fn) {
  alignas(8) char buf[16384];
  for (;;) {
    const ssize_t n = ::getdents64(dirfd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      fn(name);
    }
  }
}

}  // namespace platform::procfs

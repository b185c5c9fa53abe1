#include "platform/procfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "common/decimal.hpp"
#include "common/file_io.hpp"
#include "platform/proc_stats.hpp"

namespace platform {

namespace procfs {
namespace {

std::mutex root_mutex;
std::string& root_path() {
  static std::string* p = new std::string("/proc");  // never destroyed: workers may still read
  return *p;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  const std::optional<std::uint64_t> v = text::parse_digits(s, UINT64_MAX);
  if (v) out = *v;
  return v.has_value();
}

}  // namespace

Fd open_root() {
  std::string root;
  {
    std::lock_guard<std::mutex> lock(root_mutex);
    root = root_path();
  }
  return Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

int read_file(int dirfd, const char* rel, std::string& out) {
  const int fd = ::openat(dirfd, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd guard(fd);
  out.clear();
  return file_io::read_all(fd, out).error;
}

std::optional<std::uint64_t> field(std::string_view content, std::string_view key, int base) {
  std::size_t at = 0;
  while (content.compare(at, key.size(), key) != 0) {
    at = content.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  const char* p = content.data() + at + key.size();
  const char* const end = content.data() + content.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  std::uint64_t value = 0;
  const auto [stop, ec] = std::from_chars(p, end, value, base);
  if (ec != std::errc() || (stop < end && *stop != ' ' && *stop != '\t' && *stop != '\n')) return std::nullopt;
  return value;
}

bool parse_stat(std::string_view content, StatLine& out) {
  // "pid (comm) state ppid ...": the command name may itself hold ")" and blanks.
  const std::size_t open = content.find('(');
  const std::size_t close = content.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  out.comm.assign(content.substr(open + 1, close - open - 1));
  std::string_view rest = content.substr(close + 1);
  // rest[k] is field k + 2 of the file (field 3 is the state).
  std::string_view fields[22];
  std::size_t n = 0;
  std::size_t pos = 0;
  while (n < 22 && pos < rest.size()) {
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\n')) ++pos;
    const std::size_t end = rest.find_first_of(" \n", pos);
    const std::size_t stop = end == std::string_view::npos ? rest.size() : end;
    if (stop > pos) fields[n++] = rest.substr(pos, stop - pos);
    pos = stop;
  }
  if (n < 22 || fields[0].size() != 1) return false;
  out.state = fields[0][0];
  std::uint64_t ppid = 0, threads = 0;
  if (!parse_u64(fields[1], ppid) || !parse_u64(fields[11], out.utime) || !parse_u64(fields[12], out.stime) ||
      !parse_u64(fields[17], threads) || !parse_u64(fields[19], out.start) || !parse_u64(fields[21], out.rss_pages))
    return false;
  out.ppid = static_cast<int>(ppid);
  out.num_threads = static_cast<long>(threads);
  return true;
}

int read_stat(int rootfd, int pid, StatLine& out) {
  char rel[32];
  std::snprintf(rel, sizeof rel, "%d/stat", pid);
  // The line fits a small buffer, and the kernel hands it over in one read: scans of every
  // process make one open, one read and one close each.
  const int fd = ::openat(rootfd, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd guard(fd);
  char buf[2048];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) == sizeof buf) {
    std::string content;  // longer than we have ever seen: read it whole
    if (const int err = read_file(rootfd, rel, content); err != 0) return err;
    if (content.empty()) return ESRCH;
    return parse_stat(content, out) ? 0 : EINVAL;
  }
  // An empty read happens when the process is torn down while we read.
  if (n == 0) return ESRCH;
  return parse_stat(std::string_view(buf, static_cast<std::size_t>(n)), out) ? 0 : EINVAL;
}

std::vector<int> list_pids(int rootfd, int& err) {
  std::vector<int> pids;
  // A fresh descriptor: the listing position belongs to the descriptor.
  Fd dir(::openat(rootfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    err = errno;
    return pids;
  }
  err = for_each_entry(dir.get(), [&pids](const char* name) {
    if (name[0] == '0') return;  // no PID is written with a leading zero
    if (const std::optional<std::uint64_t> pid = text::parse_digits(name, 0x7fffffff))
      pids.push_back(static_cast<int>(*pid));
  });
  std::sort(pids.begin(), pids.end());
  return pids;
}

long clock_ticks() {
  static const long t = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  return t;
}

long page_size() {
  static const long p = [] {
    const long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? v : 4096;
  }();
  return p;
}

}  // namespace procfs

void set_proc_root(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(procfs::root_mutex);
  procfs::root_path() = root.string();
}

std::filesystem::path proc_root() {
  std::lock_guard<std::mutex> lock(procfs::root_mutex);
  return procfs::root_path();
}

}  // namespace platform

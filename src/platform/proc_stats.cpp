#include "platform/proc_stats.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common/text.hpp"
#include "platform/procfs.hpp"

namespace platform {

// ---------------------------------------------------------------------------------------------
// procfs helpers

namespace procfs {
namespace {

std::mutex root_mutex;
std::string& root_path() {
  static std::string* p = new std::string("/proc");  // never destroyed: workers may still read
  return *p;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (_fd >= 0) ::close(_fd);
    _fd = o._fd;
    o._fd = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (_fd >= 0) ::close(_fd);
}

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
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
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
      !parse_u64(fields[17], threads) || !parse_u64(fields[19], out.start) ||
      !parse_u64(fields[21], out.rss_pages))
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
    if (name[0] < '1' || name[0] > '9') return;
    long v = 0;
    for (const char* p = name; *p; ++p) {
      if (*p < '0' || *p > '9') return;
      v = v * 10 + (*p - '0');
      if (v > 0x7fffffff) return;
    }
    pids.push_back(static_cast<int>(v));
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

// ---------------------------------------------------------------------------------------------

namespace {

using procfs::Fd;
using procfs::StatLine;

constexpr std::size_t kKernelCommMax = 15;  // the kernel keeps at most this many bytes of a name

double round1(double v) { return std::round(v * 10.0) / 10.0; }

double mono_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void throw_for(int err, int pid) {
  if (err == ENOENT || err == ESRCH) throw NoSuchProcess(pid);
  if (err == EACCES || err == EPERM) throw AccessDenied(pid);
  throw ProcStatsError(std::string("reading process ") + std::to_string(pid) + " failed: " + std::strerror(err));
}

Fd root_or_throw() {
  Fd root = procfs::open_root();
  if (!root) throw StatsUnavailable("the process table is not available: " + proc_root().string() + ": " +
                                    std::strerror(errno));
  return root;
}

// The stat line of `pid` when it is the process that started at `start` and runs; throws else.
StatLine checked_stat(int rootfd, int pid, std::uint64_t start) {
  StatLine st;
  const int err = procfs::read_stat(rootfd, pid, st);
  if (err != 0) throw_for(err, pid);
  if (st.start != start || procfs::has_ended(st)) throw NoSuchProcess(pid);
  return st;
}

bool still_running(int rootfd, int pid, std::uint64_t start) {
  StatLine st;
  return procfs::read_stat(rootfd, pid, st) == 0 && st.start == start && !procfs::has_ended(st);
}

// Whether the table shows that the process has ended; one that cannot be read now (when no
// descriptor is left to read it with, say) shows nothing.
bool seen_ended(int pid, std::uint64_t start) {
  Fd root = procfs::open_root();
  if (!root) return false;
  StatLine st;
  const int err = procfs::read_stat(root.get(), pid, st);
  if (err == ENOENT || err == ESRCH) return true;
  return err == 0 && (st.start != start || procfs::has_ended(st));
}

// The command name, completed from the first command-line argument when the kernel cut it.
std::string full_name(int rootfd, int pid, const std::string& comm) {
  if (comm.size() >= kKernelCommMax) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "%d/cmdline", pid);
    std::string cmdline;
    if (procfs::read_file(rootfd, rel, cmdline) == 0 && !cmdline.empty()) {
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
  const std::size_t at = content.find("\nbtime ");
  if (at == std::string::npos) throw StatsUnavailable("the machine statistics give no boot time");
  return std::strtoull(content.c_str() + at + 7, nullptr, 10);
}

// Previous processor readings of processes, by PID, for cpu_percent.
struct CpuReading {
  std::uint64_t start = 0;
  std::uint64_t ticks = 0;
  double mono = 0.0;
};
std::mutex cpu_mutex;
std::unordered_map<int, CpuReading>& cpu_readings() {
  static auto* m = new std::unordered_map<int, CpuReading>();
  return *m;
}

int pidfd_open(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

NoSuchProcess::NoSuchProcess(int pid)
    : ProcStatsError("process no longer exists (pid=" + std::to_string(pid) + ")"), _pid(pid) {}

AccessDenied::AccessDenied(int pid) : ProcStatsError("access denied (pid=" + std::to_string(pid) + ")"), _pid(pid) {}

void set_proc_root(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(procfs::root_mutex);
  procfs::root_path() = root.string();
}

std::filesystem::path proc_root() {
  std::lock_guard<std::mutex> lock(procfs::root_mutex);
  return procfs::root_path();
}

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
  for (int pid : pids) {
    StatLine st;
    const int e = procfs::read_stat(root.get(), pid, st);
    if (e == EACCES || e == EPERM) {
      out.push_back({pid, std::nullopt});
      continue;
    }
    if (e != 0 || procfs::has_ended(st)) continue;  // ended during the walk
    out.push_back({pid, full_name(root.get(), pid, st.comm)});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Process

Process::Process(int pid) : _pid(pid), _start_ticks(0) {
  if (pid <= 0) throw NoSuchProcess(pid);
  Fd root = root_or_throw();
  StatLine st;
  const int err = procfs::read_stat(root.get(), pid, st);
  if (err != 0) throw_for(err, pid);
  if (procfs::has_ended(st)) throw NoSuchProcess(pid);
  // The folders of single threads answer by their number too, but name no process.
  char rel[32];
  std::snprintf(rel, sizeof rel, "%d/status", pid);
  std::string status;
  if (const int e = procfs::read_file(root.get(), rel, status); e != 0) throw_for(e, pid);
  const std::size_t tgid = status.find("\nTgid:");
  if (tgid != std::string::npos && std::strtol(status.c_str() + tgid + 6, nullptr, 10) != pid) throw NoSuchProcess(pid);
  _start_ticks = st.start;
}

double Process::create_time() const {
  Fd root = root_or_throw();
  // The table gives the boot time in whole seconds only; on the live system the clocks give
  // it exactly, so an age is not off by up to a second.
  double boot = static_cast<double>(boot_time_seconds(root.get()));
  if (proc_root() == "/proc") {
    timespec real{}, since_boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) == 0 && ::clock_gettime(CLOCK_BOOTTIME, &since_boot) == 0) {
      boot = static_cast<double>(real.tv_sec - since_boot.tv_sec) +
             static_cast<double>(real.tv_nsec - since_boot.tv_nsec) / 1e9;
    }
  }
  return boot + static_cast<double>(_start_ticks) / static_cast<double>(procfs::clock_ticks());
}

std::string Process::name() const {
  Fd root = root_or_throw();
  const StatLine st = checked_stat(root.get(), _pid, _start_ticks);
  std::string name = full_name(root.get(), _pid, st.comm);
  // The command line may already belong to a process that took over the PID.
  if (!still_running(root.get(), _pid, _start_ticks)) throw NoSuchProcess(_pid);
  return name;
}

std::string Process::exe() const {
  Fd root = root_or_throw();
  checked_stat(root.get(), _pid, _start_ticks);
  char rel[32];
  std::snprintf(rel, sizeof rel, "%d/exe", _pid);
  char buf[4096];
  const ssize_t n = ::readlinkat(root.get(), rel, buf, sizeof buf - 1);
  const int err = n < 0 ? errno : 0;
  if (!still_running(root.get(), _pid, _start_ticks)) throw NoSuchProcess(_pid);
  if (n < 0) {
    if (err == ENOENT) return {};  // no executable: a kernel thread
    throw_for(err, _pid);
  }
  std::string path(buf, static_cast<std::size_t>(n));
  // A replaced or removed executable is shown with this mark.
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) path.erase(path.size() - deleted.size());
  }
  return text::decode_utf8_replace(path);
}

namespace {

struct Node {
  int pid;
  std::uint64_t start;
};

// The children of `pid` as the kernel lists them per thread, in PID order; absent when the lists
// may have missed one (then only a scan of every process finds them): when this kernel does not
// offer them, when one cannot be read, or when a thread ended meanwhile, since an ending thread
// hands its children to a sibling whose list may have been read already.
std::optional<std::vector<int>> listed_children(int rootfd, int pid) {
  char rel[48];
  std::snprintf(rel, sizeof rel, "%d/task", pid);
  Fd tasks(::openat(rootfd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return std::nullopt;
  std::vector<int> out;
  bool trusted = true;
  const int err = procfs::for_each_entry(tasks.get(), [&](const char* tid) {
    if (!trusted) return;
    std::string rel_children = std::string(tid) + "/children";
    std::string content;
    if (procfs::read_file(tasks.get(), rel_children.c_str(), content) != 0) {
      trusted = false;
      return;
    }
    // Read after the list: a thread still running then had not handed its children on yet.
    StatLine st;
    if (procfs::read_stat(tasks.get(), std::atoi(tid), st) != 0 || st.state == 'Z' || st.state == 'X' ||
        st.state == 'x') {
      trusted = false;
      return;
    }
    const char* p = content.c_str();
    while (*p) {
      char* end = nullptr;
      const long v = std::strtol(p, &end, 10);
      if (end == p) break;
      if (v > 0) out.push_back(static_cast<int>(v));
      p = end;
    }
  });
  if (err != 0 || !trusted) return std::nullopt;
  // A thread that ended after its list was read has handed its children to one read later.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::vector<Process> Process::descendants() const {
  Fd root = root_or_throw();
  checked_stat(root.get(), _pid, _start_ticks);

  // Where the kernel lists each process's children, follow them down from this process.
  std::unordered_map<int, std::vector<Node>> children;
  bool listed = true;
  {
    std::vector<Node> frontier{{_pid, _start_ticks}};
    while (listed && !frontier.empty()) {
      std::vector<Node> next;
      for (const Node& parent : frontier) {
        const auto kids = listed_children(root.get(), parent.pid);
        if (!kids) {
          listed = false;
          break;
        }
        for (int kid : *kids) {
          StatLine st;
          if (procfs::read_stat(root.get(), kid, st) != 0 || procfs::has_ended(st) || st.ppid != parent.pid) continue;
          children[parent.pid].push_back({kid, st.start});
          next.push_back({kid, st.start});
        }
      }
      frontier = std::move(next);
    }
  }
  if (!listed) {
    children.clear();
    int err = 0;
    const std::vector<int> pids = procfs::list_pids(root.get(), err);
    if (err != 0) throw ProcStatsError(std::string("cannot list the processes: ") + std::strerror(err));
    for (int pid : pids) {
      StatLine st;
      if (procfs::read_stat(root.get(), pid, st) != 0 || procfs::has_ended(st)) continue;
      children[st.ppid].push_back({pid, st.start});
    }
  }

  std::vector<Process> out;
  std::vector<Node> generation{{_pid, _start_ticks}};
  while (!generation.empty()) {
    std::vector<Node> next;
    for (const Node& parent : generation) {
      auto it = children.find(parent.pid);
      if (it == children.end()) continue;
      for (const Node& child : it->second) {
        // A child older than its parent belongs to an earlier holder of the parent's PID.
        if (child.start < parent.start || child.pid == _pid) continue;
        next.push_back(child);
      }
    }
    std::sort(next.begin(), next.end(), [](const Node& a, const Node& b) { return a.pid < b.pid; });
    for (const Node& n : next) out.push_back(Process(n.pid, n.start));
    generation = std::move(next);
  }
  return out;
}

double Process::cpu_percent() const {
  Fd root = root_or_throw();
  const StatLine st = checked_stat(root.get(), _pid, _start_ticks);
  const std::uint64_t ticks = st.utime + st.stime;
  const double now = mono_seconds();
  std::lock_guard<std::mutex> lock(cpu_mutex);
  auto& readings = cpu_readings();
  double percent = 0.0;
  auto it = readings.find(_pid);
  if (it != readings.end() && it->second.start == _start_ticks && now > it->second.mono && ticks >= it->second.ticks) {
    const double used = static_cast<double>(ticks - it->second.ticks) / static_cast<double>(procfs::clock_ticks());
    percent = used / (now - it->second.mono) * 100.0;
  }
  readings[_pid] = CpuReading{_start_ticks, ticks, now};
  if (readings.size() > 1024) {
    // Forget readings nobody has renewed for ten minutes.
    for (auto r = readings.begin(); r != readings.end();) {
      r = now - r->second.mono > 600.0 ? readings.erase(r) : std::next(r);
    }
  }
  return percent;
}

std::uint64_t Process::rss_bytes() const {
  Fd root = root_or_throw();
  return checked_stat(root.get(), _pid, _start_ticks).rss_pages * static_cast<std::uint64_t>(procfs::page_size());
}

int Process::num_threads() const {
  Fd root = root_or_throw();
  return static_cast<int>(checked_stat(root.get(), _pid, _start_ticks).num_threads);
}

bool Process::is_running() const {
  Fd root = procfs::open_root();
  return root && still_running(root.get(), _pid, _start_ticks);
}

namespace {

void send_signal(int pid, std::uint64_t start, int sig) {
  Fd root = root_or_throw();
  // A process descriptor pins the process, so the identity check below cannot be overtaken by
  // a new process taking the PID before the signal goes out.
  Fd pidfd(pidfd_open(pid));
  if (!pidfd && errno == ESRCH) throw NoSuchProcess(pid);
  checked_stat(root.get(), pid, start);
  const int rc = pidfd ? pidfd_send_signal(pidfd.get(), sig) : ::kill(pid, sig);
  if (rc != 0) throw_for(errno, pid);
}

}  // namespace

void Process::terminate() const { send_signal(_pid, _start_ticks, SIGTERM); }
void Process::kill() const { send_signal(_pid, _start_ticks, SIGKILL); }

std::vector<Process> wait_processes(const std::vector<Process>& procs, std::chrono::duration<double> timeout) {
  const double deadline = mono_seconds() + std::max(0.0, timeout.count());
  // Process descriptors become readable when their process ends, so the wait wakes at once;
  // those we cannot open are looked at every few milliseconds.
  constexpr std::size_t kMaxDescriptors = 256;
  std::vector<Fd> fds;
  fds.reserve(procs.size());
  for (std::size_t i = 0; i < procs.size(); ++i) {
    fds.emplace_back(i < kMaxDescriptors ? pidfd_open(procs[i].pid()) : -1);
  }
  std::vector<bool> gone(procs.size(), false);
  for (;;) {
    std::vector<pollfd> polled;
    bool unpolled = false;
    for (std::size_t i = 0; i < procs.size(); ++i) {
      if (!gone[i] && !procs[i].is_running()) gone[i] = true;
      if (gone[i]) continue;
      if (fds[i]) polled.push_back({fds[i].get(), POLLIN, 0});
      else unpolled = true;
    }
    if (std::all_of(gone.begin(), gone.end(), [](bool g) { return g; })) return {};
    const double remaining = deadline - mono_seconds();
    if (remaining <= 0) break;
    double wait = remaining;
    if (unpolled) wait = std::min(wait, 0.02);
    const int ms = static_cast<int>(std::ceil(wait * 1000.0));
    if (polled.empty()) {
      ::usleep(static_cast<useconds_t>(ms) * 1000);
    } else {
      ::poll(polled.data(), polled.size(), ms);
    }
  }
  std::vector<Process> alive;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    if (!gone[i]) alive.push_back(procs[i]);
  }
  return alive;
}

ProcessSet::ProcessSet(const std::vector<Process>& procs) {
  // Past this many, members are looked at by their PID every few milliseconds instead. The
  // descriptors are held through the whole wait, and every other thread of the program draws on
  // the same limit (often 1024), so a wide tree must not take a large share of it.
  constexpr std::size_t kMaxDescriptors = 32;
  Fd root = procfs::open_root();
  _members.reserve(procs.size());
  for (const Process& p : procs) {
    Member m{p, -1, false};
    if (_members.size() < kMaxDescriptors) {
      m.fd = pidfd_open(p._pid);
      if (m.fd < 0 && errno == ESRCH) m.gone = true;
    }
    // Once the descriptor is held, the PID cannot pass to another process: check it is ours.
    if (!m.gone && root && !still_running(root.get(), p._pid, p._start_ticks)) m.gone = true;
    if (m.gone && m.fd >= 0) {
      ::close(m.fd);
      m.fd = -1;
    }
    _members.push_back(m);
  }
}

ProcessSet::~ProcessSet() {
  for (const Member& m : _members) {
    if (m.fd >= 0) ::close(m.fd);
  }
}

void ProcessSet::signal_all(int sig) {
  for (Member& m : _members) {
    if (m.gone) continue;
    if (m.fd >= 0) {
      if (pidfd_send_signal(m.fd, sig) != 0 && errno == ESRCH) m.gone = true;
      continue;
    }
    try {
      send_signal(m.proc._pid, m.proc._start_ticks, sig);
    } catch (const NoSuchProcess&) {
      m.gone = true;
    } catch (const ProcStatsError&) {
    }
  }
}

void ProcessSet::terminate() { signal_all(SIGTERM); }
void ProcessSet::kill() { signal_all(SIGKILL); }

std::vector<Process> ProcessSet::wait(std::chrono::duration<double> timeout) {
  const double deadline = mono_seconds() + std::max(0.0, timeout.count());
  std::vector<pollfd> polled;
  std::vector<std::size_t> owner;
  // Members without a descriptor are looked at often at first, when most of a tree ends, and
  // then every 20 ms.
  double step = 0.001;
  for (;;) {
    polled.clear();
    owner.clear();
    bool unpolled = false;
    for (std::size_t i = 0; i < _members.size(); ++i) {
      Member& m = _members[i];
      if (m.gone) continue;
      if (m.fd >= 0) {
        polled.push_back({m.fd, POLLIN, 0});
        owner.push_back(i);
      } else if (seen_ended(m.proc._pid, m.proc._start_ticks)) {
        m.gone = true;
      } else {
        unpolled = true;
      }
    }
    if (polled.empty() && !unpolled) return {};
    const double remaining = deadline - mono_seconds();
    if (remaining <= 0) break;
    const double wait = unpolled ? std::min(remaining, step) : remaining;
    step = std::min(step * 2.0, 0.02);
    const int ms = static_cast<int>(std::ceil(wait * 1000.0));
    if (polled.empty()) {
      ::usleep(static_cast<useconds_t>(ms) * 1000);
      continue;
    }
    // A process descriptor turns readable when its process ends (a zombie has ended).
    if (::poll(polled.data(), polled.size(), ms) > 0) {
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if (polled[k].revents & (POLLIN | POLLHUP | POLLERR)) _members[owner[k]].gone = true;
      }
    }
  }
  std::vector<Process> alive;
  for (const Member& m : _members) {
    if (!m.gone) alive.push_back(m.proc);
  }
  return alive;
}

// ---------------------------------------------------------------------------------------------
// Machine

namespace {

struct CpuTotals {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};
std::mutex system_cpu_mutex;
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
  if (now.total <= before.total) return 0.0;
  const double total = static_cast<double>(now.total - before.total);
  const double idle = now.idle >= before.idle ? static_cast<double>(now.idle - before.idle) : 0.0;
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
  m.available = std::min(m.available, m.total);
  m.percent = round1(static_cast<double>(m.total - m.available) / static_cast<double>(m.total) * 100.0);
  return m;
}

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
  return disk_usage_of({vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize, vfs.f_blocks, vfs.f_bfree, vfs.f_bavail});
}

std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  throw ProcStatsError("the home folder of the current user is not known");
}

}  // namespace platform

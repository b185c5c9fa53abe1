// One process by PID: its identity, names, descendants and readings.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/monotonic.hpp"
#include "common/text.hpp"
#include "platform/proc_stats.hpp"
#include "platform/proc_stats_internal.hpp"

namespace platform {

using proc_internal::boot_time_seconds;
using proc_internal::checked_stat;
using proc_internal::full_name;
using proc_internal::root_or_throw;
using proc_internal::still_running;
using proc_internal::throw_for;
using procfs::StatLine;

namespace {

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

}  // namespace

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
  const auto tgid = procfs::field(status, "Tgid:");
  if (tgid && *tgid != static_cast<std::uint64_t>(pid)) throw NoSuchProcess(pid);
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
  const double now = monotonic::seconds_now();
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

}  // namespace platform

// Signalling processes one by one, and ending a set of them held by descriptors.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/monotonic.hpp"
#include "platform/fd.hpp"
#include "platform/proc_stats.hpp"
#include "platform/proc_stats_internal.hpp"

namespace platform {

using proc_internal::checked_stat;
using proc_internal::root_or_throw;
using proc_internal::still_running;
using proc_internal::throw_for;
using procfs::StatLine;

namespace {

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

// Whether every thread of the process shows it stopped, or the process has ended. A process
// that may still be running a thread cannot be sure to have started nothing meanwhile.
bool seen_held(int pid, std::uint64_t start) {
  Fd root = procfs::open_root();
  if (!root) return false;
  StatLine st;
  const int err = procfs::read_stat(root.get(), pid, st);
  if (err == ENOENT || err == ESRCH) return true;
  if (err != 0) return false;
  if (st.start != start || procfs::has_ended(st)) return true;
  char rel[48];
  std::snprintf(rel, sizeof rel, "%d/task", pid);
  Fd tasks(::openat(root.get(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return errno == ENOENT;
  bool held = true;
  const int list_err = procfs::for_each_entry(tasks.get(), [&](const char* tid) {
    StatLine thread;
    if (!held || procfs::read_stat(tasks.get(), std::atoi(tid), thread) != 0) return;  // a thread that ended
    held = thread.state == 'T' || thread.state == 't' || thread.state == 'Z' || thread.state == 'X' ||
           thread.state == 'x';
  });
  return list_err == 0 && held;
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

void send_signal(int pid, std::uint64_t start, int sig) {
  Fd root = root_or_throw();
  // A process descriptor pins the process, so the identity check below cannot be overtaken by
  // a new process taking the PID before the signal goes out.
  const Fd pidfd = open_process_fd(pid);
  if (!pidfd && errno == ESRCH) throw NoSuchProcess(pid);
  checked_stat(root.get(), pid, start);
  const int rc = pidfd ? pidfd_send_signal(pidfd.get(), sig) : ::kill(pid, sig);
  if (rc != 0) throw_for(errno, pid);
}

}  // namespace

void Process::terminate() const { send_signal(_pid, _start_ticks, SIGTERM); }
void Process::kill() const { send_signal(_pid, _start_ticks, SIGKILL); }

ProcessSet::ProcessSet(const std::vector<Process>& procs) {
  _members.reserve(procs.size());
  for (const Process& p : procs) open_member(p);
}

void ProcessSet::add(const std::vector<Process>& procs) {
  for (const Process& p : procs) {
    if (std::none_of(_members.begin(), _members.end(), [&](const Member& m) { return m.proc == p; })) open_member(p);
  }
}

void ProcessSet::open_member(const Process& p) {
  // Past this many, members are looked at by their PID every few milliseconds instead. The
  // descriptors are held through the whole wait, and every other thread of the program draws on
  // the same limit (often 1024), so a wide tree must not take a large share of it.
  constexpr std::size_t kMaxDescriptors = 32;
  Fd root = procfs::open_root();
  Member m{p, Fd(), false, false};
  if (_descriptors < kMaxDescriptors) {
    m.fd = open_process_fd(p._pid);
    if (!m.fd && errno == ESRCH) m.gone = true;
  }
  // Once the descriptor is held, the PID cannot pass to another process: check it is ours.
  if (!m.gone && root && !still_running(root.get(), p._pid, p._start_ticks)) m.gone = true;
  if (m.gone) m.fd.reset();
  if (m.fd) ++_descriptors;
  _members.push_back(std::move(m));
}

ProcessSet::~ProcessSet() = default;

bool ProcessSet::signal_member(Member& m, int sig) {
  if (m.gone) return false;
  if (m.fd) {
    if (pidfd_send_signal(m.fd.get(), sig) == 0) return true;
    if (errno == ESRCH) m.gone = true;
    return false;
  }
  try {
    send_signal(m.proc._pid, m.proc._start_ticks, sig);
    return true;
  } catch (const NoSuchProcess&) {
    m.gone = true;
  } catch (const ProcStatsError&) {
  }
  return false;
}

void ProcessSet::signal_all(int sig) {
  for (Member& m : _members) signal_member(m, sig);
}

void ProcessSet::terminate() { signal_all(SIGTERM); }
void ProcessSet::kill() { signal_all(SIGKILL); }

std::vector<Process> ProcessSet::suspend(std::chrono::duration<double> timeout) {
  const auto deadline = monotonic::deadline_after(timeout);
  std::vector<Member*> stopping;
  std::vector<Process> loose;
  for (Member& m : _members) {
    if (m.gone || m.held) continue;
    if (signal_member(m, SIGSTOP)) stopping.push_back(&m);
    else if (!m.gone) loose.push_back(m.proc);
  }
  // A stop takes effect as each thread next leaves the kernel, nearly always at once. Look soon:
  // the caller's next walk waits for this, and what is not stopped yet may start more meanwhile.
  std::chrono::microseconds step(100);
  for (;;) {
    std::erase_if(stopping, [](Member* m) {
      m->held = seen_held(m->proc._pid, m->proc._start_ticks);
      return m->held;
    });
    if (stopping.empty() || monotonic::Clock::now() >= deadline) break;
    ::usleep(static_cast<useconds_t>(step.count()));
    step = std::min<std::chrono::microseconds>(step * 2, std::chrono::milliseconds(20));
  }
  for (const Member* m : stopping) loose.push_back(m->proc);
  return loose;
}

std::vector<Process> ProcessSet::wait(std::chrono::duration<double> timeout) {
  const auto deadline = monotonic::deadline_after(timeout);
  std::vector<pollfd> polled;
  std::vector<std::size_t> owner;
  // Members without a descriptor are looked at often at first, when most of a tree ends, and
  // then every 20 ms.
  monotonic::Clock::duration step = std::chrono::milliseconds(1);
  for (;;) {
    polled.clear();
    owner.clear();
    bool unpolled = false;
    for (std::size_t i = 0; i < _members.size(); ++i) {
      Member& m = _members[i];
      if (m.gone) continue;
      if (m.fd) {
        polled.push_back({m.fd.get(), POLLIN, 0});
        owner.push_back(i);
      } else if (seen_ended(m.proc._pid, m.proc._start_ticks)) {
        m.gone = true;
      } else {
        unpolled = true;
      }
    }
    if (polled.empty() && !unpolled) return {};
    const auto now = monotonic::Clock::now();
    if (now >= deadline) break;
    const auto remaining = deadline - now;
    const auto wait = unpolled ? std::min(remaining, step) : remaining;
    step = std::min<monotonic::Clock::duration>(step * 2, std::chrono::milliseconds(20));
    // poll() takes an int: a longer wait is made of several.
    const int ms = static_cast<int>(
        std::min<std::chrono::milliseconds::rep>(std::chrono::ceil<std::chrono::milliseconds>(wait).count(), INT_MAX));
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

}  // namespace platform

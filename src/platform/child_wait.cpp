// The capped wait for a child's output (process.hpp).

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/process.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `pid` to end, retrying when a signal interrupts the wait, and returns its wait status;
// the status stays 0 if the wait fails for any other reason.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A child ended by a signal records only that signal, and any other child records only its exit
// code, so a caller finds exactly one of the two set.
void record_end(ChildOutput& o, int status) {
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  else o.exit_code = WEXITSTATUS(status);
}

}  // namespace

// Reads both pipes, and watches the process descriptor when one could be opened, in one poll until
// the deadline. Standard output past its cap stops the wait and kills the child. Standard error
// past its cap is cut at the cap and still drained. For example, with an error cap of 100, 90
// bytes held and 30 read, only 10 are kept.
ChildOutput wait_for_child(int pid, Fd out, Fd err, Clock::time_point deadline, OutputCaps caps) {
  ChildOutput o;
  const Fd pidfd = open_process_fd(pid);
  bool ended = false;
  while (out || err || !ended) {
    // Rounding up keeps a remainder such as 0.3 ms at 1 instead of 0, so the time-out is not
    // declared before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      o.timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    for (Fd* fd : {&out, &err})
      if (*fd) fds[n++] = {fd->get(), POLLIN, 0};
    const bool watch_end = !ended && pidfd;
    if (watch_end) fds[n++] = {pidfd.get(), POLLIN, 0};
    // Without a process descriptor the end is looked for every few milliseconds once the pipes close.
    const int wait_ms = n == 0 ? 5 : static_cast<int>(left);
    // With nothing to watch, poll only sleeps for the wait.
    const int rc = n == 0 ? ::poll(nullptr, 0, wait_ms) : ::poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) break;
    for (nfds_t i = 0; rc > 0 && i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (watch_end && fds[i].fd == pidfd.get()) {
        ended = true;
        continue;
      }
      // A ready entry that is not the process descriptor is one of the two pipes, so a mismatch
      // with standard output means standard error.
      Fd& fd = fds[i].fd == out.get() ? out : err;
      std::string& into = &fd == &out ? o.out : o.err;
      const std::size_t cap = &fd == &out ? caps.out : caps.err;
      char buf[16384];
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fd.reset();
        continue;
      }
      if (into.size() + static_cast<std::size_t>(got) > cap) {
        if (&fd == &out) {
          o.too_much = true;
          break;
        }
        into.append(buf, cap - into.size());
        continue;
      }
      into.append(buf, static_cast<std::size_t>(got));
    }
    if (o.too_much) break;
    // Without a process descriptor, the end is found by a wait that does not block; when it reaps
    // the child, the status is recorded and the later kill is skipped.
    if (!pidfd && !out && !err) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        record_end(o, status);
        return o;
      }
    }
  }
  // A child that has ended is only reaped here; one still running after a time-out, overflow or
  // poll error is killed first, so the blocking reap returns.
  if (o.timed_out || o.too_much || !ended) ::kill(pid, SIGKILL);
  record_end(o, reap(pid));
  return o;
}

// For example, signal 9 gives "SIGKILL"; a number the C library has no name for gives an empty
// string.
std::string signal_name(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name ? std::string("SIG") + name : std::string();
}

}  // namespace platform

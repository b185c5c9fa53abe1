#pragma once
// Runs a piece of a test in a forked child (to drop rights or bound memory there alone) and
// brings back the text it returned.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace kxtest {

struct ChildResult {
  std::string out;  // what `fn` returned
  int status = 0;   // the child's wait status; exited with 125 when no child could be started
  bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// `fn` may end the child itself with _exit(N) (when it cannot set itself up); otherwise the child
// exits 0 once its text is sent, 3 when it could not be.
inline ChildResult run_in_child(const std::function<std::string()>& fn) {
  ChildResult r;
  constexpr int NOT_STARTED = 125 << 8;
  int fds[2];
  if (::pipe(fds) != 0) {
    r.out = "pipe failed";
    r.status = NOT_STARTED;
    return r;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    r.out = "fork failed";
    r.status = NOT_STARTED;
    return r;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = fn();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace kxtest

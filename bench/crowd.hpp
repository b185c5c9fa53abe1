#pragma once
// A crowd of idle processes for the benches that need a busy process table.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace kxbench {

// Idle processes, all in one process group so they can be ended together.
struct Crowd {
  pid_t group = 0;
  std::vector<pid_t> pids;

  // An idle "sleep" holding only its standard streams (and descriptor 10 with `gap`); answers
  // its PID, or -1.
  pid_t spawn_sleeper(bool gap = false) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // nothing leaked from whoever started us
    if (gap) posix_spawn_file_actions_addopen(&fa, 10, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, group);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char sleep_cmd[] = "sleep", secs[] = "900";
    char* argv[] = {sleep_cmd, secs, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "sleep", &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    if (group == 0) group = pid;
    pids.push_back(pid);
    return pid;
  }

  // A process that listens on a free loopback port; answers the port.
  int spawn_listener() {
    int p[2];
    if (::pipe(p) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, group);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      const int port = ntohs(a.sin_port);
      (void)!::write(p[1], &port, sizeof port);
      for (;;) ::pause();
    }
    ::setpgid(pid, group);
    ::close(p[1]);
    int port = -1;
    if (::read(p[0], &port, sizeof port) != sizeof port) port = -1;
    ::close(p[0]);
    pids.push_back(pid);
    return port;
  }

  ~Crowd() {
    if (group > 0) ::kill(-group, SIGKILL);
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
};

}  // namespace kxbench

/*
 * Starts "sc" with its input and both outputs on the null device, then reaps it so no child is
 * left behind.
 */
#include "service_control.hpp"

#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

namespace updater {

void run_sc(const std::string& action, const std::string& service) {
  posix_spawn_file_actions_t files;
  if (posix_spawn_file_actions_init(&files) != 0) return;
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  // File actions run in order, so the duplicate makes descriptor 2 share the null device just
  // opened on 1.
  posix_spawn_file_actions_adddup2(&files, 1, 2);

  std::string program = "sc";
  std::string action_arg = action;
  std::string service_arg = service;
  char* argv[] = {program.data(), action_arg.data(), service_arg.data(), nullptr};

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sc", &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return;  // not found or not startable: ignored like any other outcome

  int status = 0;
  // Waiting is retried only when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace updater

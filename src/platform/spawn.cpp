/*
 * Starts a program through posix_spawn from an argument vector and returns its PID, or an error
 * number with a message naming the program. Descriptor pairs that could be overwritten by an
 * earlier move are first copied above the highest target, so every dup2 reads an intact source.
 * Every other descriptor from 3 up is then closed in the child, all signals are unmasked and set
 * to default, and the standing picks the process group or session. The child is not waited for
 * here.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fd.hpp"

extern char** environ;

namespace platform {
namespace {

// The pointers point into `strings`, which must outlive the returned array; the trailing null ends
// the vector as the spawn calls require.
std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn's file actions and attributes, destroyed with the handle.
struct FileActions {
  posix_spawn_file_actions_t value;
  // rc keeps whether init worked, so the destructor destroys only what was set up and the caller
  // can report the failure.
  int rc = posix_spawn_file_actions_init(&value);
  ~FileActions() {
    if (rc == 0) posix_spawn_file_actions_destroy(&value);
  }
};

struct Attributes {
  posix_spawnattr_t value;
  int rc = posix_spawnattr_init(&value);
  ~Attributes() {
    if (rc == 0) posix_spawnattr_destroy(&value);
  }
};

SpawnResult failed(const SpawnOptions& options, int err) {
  SpawnResult result;
  result.start_errno = err;
  // With no explicit program the message names args[0]; spawn has already rejected empty
  // arguments, so args[0] exists.
  const std::string program = options.program.empty() ? options.args[0] : options.program.string();
  result.error = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + program + "'";
  return result;
}

}  // namespace

SpawnResult spawn(const SpawnOptions& options) {
  if (options.args.empty()) {
    SpawnResult result;
    result.start_errno = EINVAL;
    result.error = "no command given";
    return result;
  }

  // Each descriptor handed over is moved into place in turn, so none may sit where another is
  // moved to before it is read (our standard streams may be closed, and a pipe then takes their
  // numbers). Any that could are first copied above the highest place.
  int highest = 2;
  for (const auto& [ours, theirs] : options.descriptors) highest = std::max(highest, theirs);
  std::vector<Fd> copies;
  std::vector<std::pair<int, int>> moves;
  for (const auto& [ours, theirs] : options.descriptors) {
    int from = ours;
    // Example: descriptors {{1,2},{2,1}} give highest 2; both sources are copied to 3 or above
    // first, so moving to 2 cannot destroy our 2 before it is moved to 1. The copies are
    // close-on-exec, and dup2 leaves its target without that flag.
    if (from <= highest) {
      copies.emplace_back(::fcntl(ours, F_DUPFD_CLOEXEC, highest + 1));
      if (!copies.back()) return failed(options, errno);
      from = copies.back().get();
    }
    moves.emplace_back(from, theirs);
  }

  FileActions actions;
  Attributes attr;
  if (actions.rc != 0) return failed(options, actions.rc);
  if (attr.rc != 0) return failed(options, attr.rc);
  int rc = 0;
  for (const auto& [from, to] : moves)
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, from, to);
  // Whatever else is open ends in the child: below the highest place one by one, above it at once.
  for (int fd = 3; fd <= highest && rc == 0; ++fd) {
    // Targets below the highest must stay open: with {{9,5}} the loop closes 3, 4 and nothing at
    // 5.
    const bool placed = std::any_of(moves.begin(), moves.end(), [fd](const auto& move) { return move.second == fd; });
    if (!placed) rc = posix_spawn_file_actions_addclose(&actions.value, fd);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, highest + 1);
  if (rc == 0 && !options.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions.value, options.cwd.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // An empty mask and default handling of every signal keep anything blocked or ignored in the
  // manager from carrying into the child.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.value, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.value, &all);
  switch (options.standing) {
    case SpawnOptions::Standing::with_us: break;
    case SpawnOptions::Standing::own_group:
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 makes the child the leader of a new group whose ID is its own PID.
      if (rc == 0) rc = posix_spawnattr_setpgroup(&attr.value, 0);
      break;
    case SpawnOptions::Standing::own_session: flags |= POSIX_SPAWN_SETSID; break;
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&attr.value, flags);
  if (rc != 0) return failed(options, rc);

  const auto argv = pointers_to(options.args);
  const std::vector<char*> envp = options.environment ? pointers_to(*options.environment) : std::vector<char*>{};
  char* const* env = options.environment ? envp.data() : environ;
  pid_t pid = -1;
  rc = options.program.empty()
           ? ::posix_spawnp(&pid, options.args[0].c_str(), &actions.value, &attr.value, argv.data(), env)
           : ::posix_spawn(&pid, options.program.c_str(), &actions.value, &attr.value, argv.data(), env);
  // The spawn calls return the error number instead of setting errno, so rc is passed on directly.
  if (rc != 0) return failed(options, rc);
  SpawnResult result;
  result.pid = pid;
  return result;
}

}  // namespace platform

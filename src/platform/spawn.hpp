#pragma once
// The one way the manager starts a program: from an argument vector, never through a shell,
// with the signal mask and dispositions a fresh program expects, and no descriptor of ours
// beyond the ones it is given (libraries leave theirs inheritable, and a long-lived child would
// hold them for its whole life).

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct SpawnOptions {
  // The program's arguments; args[0] is the name it sees as its own.
  std::vector<std::string> args;
  // What is run: empty runs args[0], looked up on PATH when it holds no slash. An explicit
  // program is run from exactly that path, never looked up.
  std::filesystem::path program;
  // The child's whole environment ("NAME=value" entries); null passes on the manager's.
  const std::vector<std::string>* environment = nullptr;
  // The child's working folder; empty keeps the manager's.
  std::filesystem::path cwd;
  // {ours, the child's}: each of our descriptors becomes the child's numbered one. Standard
  // streams not named here are inherited; every other descriptor is closed in the child.
  std::vector<std::pair<int, int>> descriptors;
  // Where the child stands: in the manager's process group, in a group of its own (so that all
  // it starts can be signalled as one), or in a session of its own (so that signals meant for
  // the manager's terminal and group never reach it).
  enum class Standing { with_us, own_group, own_session } standing = Standing::with_us;
};

class ChildProcess;

// How a start went, from every starter of children: the child, or why it could not start.
struct SpawnResult {
  int pid = -1;         // the child's, when it started
  int start_errno = 0;  // else the system's error number
  std::string error;    // and that failure as a message naming the program
  // A handle that reaps the child, from the starters of long-running children (process.hpp).
  // spawn itself gives none: its caller waits for the child.
  std::shared_ptr<ChildProcess> child;
};

// Starts the child that `options` describe. A failure is EINVAL with "no command given" for
// empty arguments, else "[Errno N] <text>: '<program>'".
SpawnResult spawn(const SpawnOptions& options);

}  // namespace platform

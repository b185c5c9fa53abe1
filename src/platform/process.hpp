#pragma once
// Child processes: short commands with captured output, and long-running children.
// Programs are always started from an argument vector, never through a shell.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/spawn.hpp"

namespace platform {

// The most a command's standard output, and likewise its standard error, keeps. Real answers are
// a few kB; a command that prints without end must not fill the manager's memory.
inline constexpr std::size_t COMMAND_OUTPUT_CAP = std::size_t{4} << 20;

struct CommandResult {
  bool started = false;    // the program could be started
  bool timed_out = false;  // killed at the time-out; out and err are then empty
  int exit_code = -1;      // valid when started and not timed out (128 + signal when killed)
  std::string out;         // standard output, decoded, CR LF and lone CR made LF
  std::string err;         // standard error, likewise
  std::string error;       // why it could not start, or why its output was rejected
  int start_errno = 0;     // the system's error number when the program could not start
};

// Runs args[0] (found on PATH) with the other elements as its arguments, inheriting the working
// folder, environment and standard input. Captures standard output and error separately and
// waits at most `timeout`; then the child's whole process tree is killed, its process group and
// the descendants that left the group alike. Each stream keeps its first COMMAND_OUTPUT_CAP
// bytes, cut at a character, and then a line "… (output cut after its first 4 MiB; N more bytes
// not kept)"; the rest is read and dropped, so the command still runs to its end. Output that is
// not valid UTF-8 is a failure (started stays true, error says so).
CommandResult run_command(const std::vector<std::string>& args, std::chrono::duration<double> timeout);

// Whether `line` (without its line feed) is that note of a cut stream, so that a view which
// shows only part of an output can still tell that the output was cut.
bool is_output_cut_note(std::string_view line);

// What a child of ours wrote to its standard output and error, and how it ended.
struct ChildOutput {
  std::string out;  // at most the cap given for it
  std::string err;  // its first bytes, at most the cap given for it
  // How it ended, once reaped: exactly one of the two is set.
  std::optional<int> exit_code;  // the code it exited with
  std::optional<int> signal;     // the signal that ended it
  bool timed_out = false;        // the deadline came first, and the child was killed
  bool too_much = false;         // more standard output came than its cap, and the child was killed
};

// The platform's own name of a signal that ended a child ("SIGKILL"); empty for a number it has no
// name for.
std::string signal_name(int signal);

struct OutputCaps {
  std::size_t out;
  std::size_t err;
};

// Reads the child `pid`'s standard output and error from `out` and `err` (our ends of its
// pipes) until both have closed and it has ended, and reaps it. At `deadline`, or once its
// standard output goes past its cap, it is killed (SIGKILL) and reaped; its standard error keeps
// its first bytes up to the cap, and the rest is read and dropped. Only the child itself is
// killed: this is for a child that starts no programs of its own.
ChildOutput wait_for_child(int pid, Fd out, Fd err, std::chrono::steady_clock::time_point deadline, OutputCaps caps);

// A long-running child of ours, with its output not captured.
class ChildProcess {
 public:
  explicit ChildProcess(int pid) : _pid(pid) {}
  // A child still running when its last handle goes is reaped in the background once it ends.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return _pid; }
  // Non-blocking: true once the child has ended (it is then reaped).
  bool has_ended();
  // The exit status once ended.
  std::optional<int> exit_code();

 private:
  int _pid;
  std::mutex _mutex;
  std::optional<int> _status;
};

// Starts a long-running child in a session of its own, so that signals meant for the manager
// never reach it: args[0] is the program's path, run as it stands (never looked up), in `cwd`,
// with exactly the environment `env` ("NAME=value" entries).
SpawnResult spawn_in_own_session(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                 const std::vector<std::string>& env);

// Starts args[0], looked up on PATH, with the manager's environment, folder and session, and does
// not wait for it. Dropping the handle at once leaves the child to be reaped in the background.
SpawnResult spawn_from_path(const std::vector<std::string>& args);

}  // namespace platform

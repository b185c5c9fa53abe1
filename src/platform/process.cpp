#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "common/decimal.hpp"
#include "common/monotonic.hpp"
#include "common/named_thread.hpp"
#include "common/text.hpp"
#include "platform/fd.hpp"
#include "platform/proc_stats.hpp"
#include "platform/spawn.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The note after a cut stream: the prefix, the number of bytes dropped, the suffix.
static_assert(COMMAND_OUTPUT_CAP == std::size_t{4} << 20, "the note names the cap");
constexpr std::string_view CUT_NOTE_PREFIX = "\u2026 (output cut after its first 4 MiB; ";
constexpr std::string_view CUT_NOTE_SUFFIX = " more bytes not kept)";

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// One stream of a command: its first COMMAND_OUTPUT_CAP bytes, and a count of the rest, which
// is read and dropped.
struct Capture {
  std::string kept;
  std::uint64_t dropped = 0;

  void add(const char* data, std::size_t n) {
    const std::size_t room = COMMAND_OUTPUT_CAP - kept.size();
    const std::size_t taken = std::min(n, room);
    kept.append(data, taken);
    dropped += n - taken;
  }

  // A cut can fall inside a character: its first bytes go with the rest.
  void end_at_a_character() {
    if (dropped == 0) return;
    std::size_t lead = kept.size();
    while (lead > 0 && kept.size() - lead < 4 && (static_cast<unsigned char>(kept[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return;
    const unsigned char first = static_cast<unsigned char>(kept[lead - 1]);
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    const std::size_t have = kept.size() - (lead - 1);
    if (have < length) {
      dropped += have;
      kept.resize(lead - 1);
    }
  }

  // The decoded text, with the note of a cut after it.
  std::string text() const {
    std::string out = text::normalize_newlines(kept);
    if (dropped == 0) return out;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out.append(CUT_NOTE_PREFIX).append(std::to_string(dropped)).append(CUT_NOTE_SUFFIX) += '\n';
    return out;
  }
};

// Ends a command that ran past its time-out, with everything it started: its process group, and
// the descendants that left the group for a session of their own, found through the process
// tree. The group is stopped first, so that nobody in it forks or hands its children on while
// the tree is read; the tree is read before anything is killed, since a killed parent's children
// pass to another parent and leave the tree.
void end_command_tree(pid_t pid) {
  ::kill(-pid, SIGSTOP);
  try {
    ProcessSet descendants(Process(pid).descendants());
    descendants.kill();
  } catch (const std::exception&) {
    // No process table (or the command has just ended): its group is all that can be reached.
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Reaps `pid` when it has ended; returns its status.
std::optional<int> try_reap(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return decode_status(status);
  if (r < 0 && errno == ECHILD) return -1;
  return std::nullopt;
}

}  // namespace

bool is_output_cut_note(std::string_view line) {
  if (line.size() <= CUT_NOTE_PREFIX.size() + CUT_NOTE_SUFFIX.size()) return false;
  if (!line.starts_with(CUT_NOTE_PREFIX) || !line.ends_with(CUT_NOTE_SUFFIX)) return false;
  const std::string_view count = line.substr(CUT_NOTE_PREFIX.size(),
                                             line.size() - CUT_NOTE_PREFIX.size() - CUT_NOTE_SUFFIX.size());
  return text::only_ascii_digits(count);
}

CommandResult run_command(const std::vector<std::string>& args, std::chrono::duration<double> timeout) {
  CommandResult result;
  if (args.empty()) {
    result.error = "no command given";
    return result;
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnOptions options;
  options.args = args;
  options.descriptors = {{out_w.get(), 1}, {err_w.get(), 2}};
  options.standing = SpawnOptions::Standing::own_group;  // so a time-out can kill grandchildren too
  const SpawnResult spawned = spawn(options);
  out_w.reset();
  err_w.reset();
  if (spawned.start_errno != 0) {
    result.start_errno = spawned.start_errno;
    result.error = spawned.error;
    return result;
  }
  const pid_t pid = spawned.pid;
  result.started = true;

  const auto deadline = monotonic::deadline_after(timeout);
  const Fd pidfd = open_process_fd(pid);
  Capture out_capture, err_capture;
  std::optional<int> status;
  // Once the child has ended, its descendants may still hold the pipes: read what is there,
  // then stop after a short grace instead of waiting on them.
  std::optional<Clock::time_point> drain_until;
  char buf[65536];

  while (out_r.get() >= 0 || err_r.get() >= 0 || !status) {
    const auto now = Clock::now();
    if (!status && now >= deadline) break;
    if (status && (out_r.get() < 0 && err_r.get() < 0)) break;
    if (drain_until && now >= *drain_until) break;

    pollfd fds[3];
    int n = 0;
    int out_idx = -1, err_idx = -1;
    if (out_r.get() >= 0) {
      out_idx = n;
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.get() >= 0) {
      err_idx = n;
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (!status && pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};

    auto limit = drain_until ? *drain_until : deadline;
    // A far deadline is waited for one longest poll at a time.
    auto wait_ms = std::min<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count() + 1,
                                       std::numeric_limits<int>::max());
    if (!status && pidfd.get() < 0 && wait_ms > 10) wait_ms = 10;  // no pidfd: poll for the exit
    const int pr = n ? ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait_ms)) : 0;
    if (pr < 0 && errno != EINTR) break;
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(wait_ms, 10)));

    auto drain = [&](int idx, Fd& fd, Capture& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) sink.add(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    };
    if (pr > 0) {
      drain(out_idx, out_r, out_capture);
      drain(err_idx, err_r, err_capture);
    }
    if (!status) {
      status = try_reap(pid);
      if (status && (out_r.get() >= 0 || err_r.get() >= 0)) {
        drain_until = Clock::now() + std::chrono::milliseconds(200);
      }
    }
  }

  if (!status) {
    end_command_tree(pid);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    result.timed_out = true;
    return result;
  }
  result.exit_code = *status;
  out_capture.end_at_a_character();
  err_capture.end_at_a_character();
  if (!text::is_valid_utf8(out_capture.kept) || !text::is_valid_utf8(err_capture.kept)) {
    result.error = "'utf-8' codec can't decode the output of " + args[0];
    return result;
  }
  result.out = out_capture.text();
  result.err = err_capture.text();
  return result;
}

ChildProcess::~ChildProcess() {
  if (has_ended()) return;
  const pid_t pid = _pid;
  try {
    threading::start_background_thread(
        "mgr-reap",
        [pid] {
          int st = 0;
          while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
          }
        },
        threading::ignore_uncaught);
  } catch (const std::system_error&) {
    // No thread to be had (the process limit): the child stays unreaped rather than a throw
    // out of a destructor ending the manager.
  }
}

bool ChildProcess::has_ended() { return exit_code().has_value(); }

std::optional<int> ChildProcess::exit_code() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_status) _status = try_reap(_pid);
  return _status;
}

namespace {

// The handle that reaps a long-running child, once it started.
SpawnResult with_handle(SpawnResult started) {
  if (started.start_errno == 0) started.child = std::make_shared<ChildProcess>(started.pid);
  return started;
}

}  // namespace

SpawnResult spawn_in_own_session(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                 const std::vector<std::string>& env) {
  SpawnOptions options;
  options.args = args;
  if (!args.empty()) options.program = args[0];
  options.environment = &env;
  options.cwd = cwd;
  options.standing = SpawnOptions::Standing::own_session;
  return with_handle(spawn(options));
}

SpawnResult spawn_from_path(const std::vector<std::string>& args) {
  SpawnOptions options;
  options.args = args;
  return with_handle(spawn(options));
}

}  // namespace platform

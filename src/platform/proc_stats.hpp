#pragma once
// Process and system statistics: the process table, one process by PID (name, executable,
// descendants, creation time, processor use, memory, threads, signals), waiting for processes
// to end, and the machine's processor, memory and disk figures. The TCP socket table is in
// tcp_sockets.hpp.
//
// A process is identified by its PID together with its creation time (to the kernel's tick, a
// hundredth of a second), so a PID that the system hands to a new process is never taken for
// the old one. A process that has ended but not yet
// been reaped by its parent counts as ended everywhere.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fd.hpp"

namespace platform {

// Every failure of this facility.
class ProcStatsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The facility cannot be used on this machine (the process tables are not readable).
class StatsUnavailable : public ProcStatsError {
 public:
  using ProcStatsError::ProcStatsError;
};

// The process has ended (or its PID now belongs to another process).
class NoSuchProcess : public ProcStatsError {
 public:
  explicit NoSuchProcess(int pid);
  int pid() const { return _pid; }

 private:
  int _pid;
};

// The process exists but may not be inspected or signalled by us.
class AccessDenied : public ProcStatsError {
 public:
  explicit AccessDenied(int pid);
  int pid() const { return _pid; }

 private:
  int _pid;
};

// Whether the facility can be used; when it cannot, `why` (if given) receives the reason.
// Callers check this before use and fall back when it answers false.
bool proc_stats_available(std::string* why = nullptr);

// Where the process tables are mounted ("/proc" unless changed). Tests point it at a prepared
// folder; an empty or missing folder makes the facility unavailable.
void set_proc_root(const std::filesystem::path& root);
std::filesystem::path proc_root();

// The PID of this process.
int current_process_id();

struct ProcessEntry {
  int pid = 0;
  std::optional<std::string> name;  // absent when it may not be read
};

// Every running process in ascending PID order. Processes that end during the walk are left
// out. Throws StatsUnavailable when the process table cannot be read.
std::vector<ProcessEntry> process_list();

class Process {
 public:
  // Opens the running process `pid`. Throws NoSuchProcess (also for an ended, unreaped one),
  // AccessDenied or ProcStatsError.
  explicit Process(int pid);

  int pid() const { return _pid; }
  // Seconds since the epoch.
  double create_time() const;

  // Every reading below throws NoSuchProcess once the process has ended, AccessDenied when it
  // may not be read.

  // The kernel's command name, completed from the command line when the kernel cut it.
  std::string name() const;
  // Full path of the executable; empty when the process has none (a kernel thread).
  std::string exe() const;
  // All descendants, children before grandchildren, each generation in PID order.
  std::vector<Process> descendants() const;
  // Processor use since the previous reading of this process (by any Process object), in
  // percent of one processor; 0.0 on the first reading.
  double cpu_percent() const;
  std::uint64_t rss_bytes() const;
  int num_threads() const;

  // True while the process runs; never throws.
  bool is_running() const;

  // SIGTERM and SIGKILL; throw NoSuchProcess or AccessDenied.
  void terminate() const;
  void kill() const;

  bool operator==(const Process& o) const { return _pid == o._pid && _start_ticks == o._start_ticks; }

 private:
  friend class ProcessSet;
  Process(int pid, std::uint64_t start_ticks) : _pid(pid), _start_ticks(start_ticks) {}
  int _pid;
  std::uint64_t _start_ticks;  // creation time in clock ticks after boot
};

// Processes to be ended together. Each is opened once, as a process descriptor where the system
// has them, and that one handle serves its signals and the wait for its end, so neither can
// reach a process that has since taken over the PID and the wait wakes as each one ends. The
// handles are kept for the whole wait, so only the first few members get one; the others are
// signalled through a handle opened for that signal alone and looked at in the process table.
class ProcessSet {
 public:
  explicit ProcessSet(const std::vector<Process>& procs);
  ~ProcessSet();
  ProcessSet(const ProcessSet&) = delete;
  ProcessSet& operator=(const ProcessSet&) = delete;

  // Adds the processes that are not members yet, after the others.
  void add(const std::vector<Process>& procs);

  // SIGTERM and SIGKILL to every member not yet seen ending; failures are ignored.
  void terminate();
  void kill();
  // Stops the members not yet seen stopped or ending (SIGSTOP), so that none can start another
  // process, and waits at most `timeout` until each is seen stopped in every thread or ended.
  // A member seen stopped once is not signalled or looked at again, so a call costs what was
  // added since the previous one. Answers the members that may still be running: the signal
  // did not reach them, or they were not seen stopped in time. A stopped member still ends on
  // kill().
  std::vector<Process> suspend(std::chrono::duration<double> timeout);
  // Waits at most `timeout` for every member to end; answers those still running, in
  // the order they were added.
  std::vector<Process> wait(std::chrono::duration<double> timeout);

 private:
  struct Member {
    Process proc;
    Fd fd;  // none without a process descriptor
    bool gone;
    bool held;  // seen stopped by suspend()
  };
  void open_member(const Process& p);
  bool signal_member(Member& m, int sig);  // true when the signal went out
  void signal_all(int sig);
  std::vector<Member> _members;
  std::size_t _descriptors = 0;
};

// Processor use of the whole machine since the previous call, 0 to 100; the first call of the
// process answers the average since the machine started. Throws StatsUnavailable.
double system_cpu_percent();

struct MemoryUsage {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  double percent = 0.0;  // (total - available) / total, rounded to one decimal
};
// Physical memory. Throws StatsUnavailable.
MemoryUsage memory_usage();

// What users of this platform see (as df does): the space reserved for the superuser counts
// neither as used nor as free.
struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;  // total less the volume's free blocks
  std::uint64_t free = 0;  // what an ordinary user may still write
  double percent = 0.0;    // used / (used + free), rounded to one decimal
};
// The volume that holds `path`. Throws ProcStatsError.
DiskUsage disk_usage(const std::filesystem::path& path);

// A volume's block counts as the system reports them.
struct VolumeBlocks {
  std::uint64_t block_size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t free = 0;       // free blocks, the superuser's reserve included
  std::uint64_t available = 0;  // free blocks an ordinary user may write
};
DiskUsage disk_usage_of(const VolumeBlocks& v);

// The current user's home folder ($HOME, else the account's). Throws ProcStatsError.
std::filesystem::path home_folder();

}  // namespace platform

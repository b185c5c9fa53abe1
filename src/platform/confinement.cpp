/*
 * Applies the bounds a process takes on itself: resource limits on core files, processor time and
 * data size, and a seccomp filter that refuses starting programs. confine_this_process takes each
 * requested bound in a fixed order and returns at the first one that fails, leaving earlier ones
 * in place. The memory bound is measured from the process's current VmData in /proc/self/status,
 * with the allowance added on top.
 */
#include "platform/confinement.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/procfs.hpp"

namespace platform {

namespace {

using Bound = ConfinementFailure::Bound;

// Sets the soft and hard limit together; a refusal reports the limits bound with errno.
std::optional<ConfinementFailure> limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit value{soft, hard};
  if (::setrlimit(resource, &value) != 0) return ConfinementFailure{Bound::limits, errno};
  return std::nullopt;
}

// The size of the process's data (heap and private writable mappings), which RLIMIT_DATA bounds.
std::optional<ConfinementFailure> data_bytes(rlim_t& bytes) {
  std::string status;
  if (const int err = procfs::read_file(AT_FDCWD, "/proc/self/status", status); err != 0)
    return ConfinementFailure{Bound::own_size, err};
  const auto kib = procfs::field(status, "VmData:");
  if (!kib) return ConfinementFailure{Bound::own_size, 0};
  // VmData is in kibibytes, so 2048 kB gives 2097152 bytes.
  bytes = static_cast<rlim_t>(*kib) * 1024;
  return std::nullopt;
}

// The filter kills the process on a call from another architecture, answers EPERM to execve,
// execveat and every x32-numbered call, and allows everything else.
std::optional<ConfinementFailure> forbid_programs() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture is known for this machine"
#endif
  constexpr std::uint32_t deny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // The x32 numbers of the same calls lie above this.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, deny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The no-new-privileges flag lets an unprivileged process install the filter; neither it nor the
  // filter can be removed afterwards.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return ConfinementFailure{Bound::programs, errno};
  return std::nullopt;
}

}  // namespace

std::optional<ConfinementFailure> confine_this_process(const Confinement& bounds) {
  // The result of this call is not checked, so it never causes a failure.
  if (bounds.end_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (bounds.no_core_file)
    if (auto failed = limit(RLIMIT_CORE, 0, 0)) return failed;
  // SIGXCPU at the limit; should that be caught or ignored, SIGKILL a second later.
  if (bounds.cpu) {
    // For example, 30 seconds gives a soft limit of 30 and a hard limit of 31.
    const auto seconds = static_cast<rlim_t>(bounds.cpu->count());
    if (auto failed = limit(RLIMIT_CPU, seconds, seconds + 1)) return failed;
  }
  if (bounds.no_programs)
    if (auto failed = forbid_programs()) return failed;
  if (bounds.memory_beyond_now) {
    rlim_t held = 0;
    if (auto failed = data_bytes(held)) return failed;
    // For example, 51200 kB held and a 10 MiB allowance give 52428800 + 10485760 = 62914560 bytes.
    const rlim_t memory = held + static_cast<rlim_t>(*bounds.memory_beyond_now);
    if (auto failed = limit(RLIMIT_DATA, memory, memory)) return failed;
  }
  return std::nullopt;
}

int cpu_limit_signal() { return SIGXCPU; }

}  // namespace platform

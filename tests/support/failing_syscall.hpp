#pragma once
// Makes one system call fail with a chosen error for the rest of the calling process and its
// children (a seccomp filter), so tests can show what happens when, say, a send is refused.
// Meant for a forked child just before it runs the program under test.

#include <sys/prctl.h>

#include "support/seccomp_filter.hpp"

namespace kxtest {

// Makes each of `calls` fail so, in one filter (a second one could not be put in place once
// prctl itself fails). Answers whether the filter is in place.
inline bool fail_syscalls(const std::vector<long>& calls, int err) {
  std::vector<sock_filter> filter = seccomp_filter(calls,
                                                   SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA));
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

inline bool fail_syscall(long nr, int err) { return fail_syscalls({nr}, err); }

}  // namespace kxtest

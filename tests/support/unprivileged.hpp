#pragma once
// Running part of a test as an unprivileged user ("nobody"), so that permission checks apply
// even when the tests run as root. The one way to become that user is become_nobody(), in a
// child process: run_unprivileged() runs a function so, rerun_in_own_process() a whole case
// (support/own_process.hpp), and a test that starts a program calls it in its child before the
// program runs.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/in_child.hpp"

namespace kxtest {

inline constexpr uid_t NOBODY = 65534;  // the user and its group

// In a child process of a test run as root: gives up every right of root and becomes "nobody",
// supplementary groups dropped. Only async-signal-safe calls, so it may run between fork and
// exec of a process with threads. False when it could not.
inline bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(NOBODY, NOBODY, NOBODY) == 0 &&
         ::setresuid(NOBODY, NOBODY, NOBODY) == 0;
}

// Runs `fn` (when we are root, in a forked child that becomes "nobody") and returns what it
// returned. The child shares this process's connections (an X server's, a bus's): a case whose
// unprivileged part uses them runs whole as "nobody" in a process of its own instead.
inline std::string run_unprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  const ChildResult r = run_in_child([&] {
    if (!become_nobody()) ::_exit(2);
    return fn();
  });
  EXPECT_TRUE(r.ok()) << "unprivileged child failed";
  return r.out;
}

}  // namespace kxtest

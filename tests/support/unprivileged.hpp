#pragma once
// Runs a piece of a test as an unprivileged user, so that permission checks apply even when the
// tests run as root.

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/in_child.hpp"

namespace kxtest {

// Runs `fn` (when we are root, in a child that drops to "nobody") and returns what it returned.
inline std::string run_unprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  const ChildResult r = run_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    return fn();
  });
  EXPECT_TRUE(r.ok()) << "unprivileged child failed";
  return r.out;
}

}  // namespace kxtest

// The bounds a process puts on itself: each holds once taken, and one that cannot be taken is
// reported rather than silently missing. Each case confines a forked child, never this process.

#include "platform/confinement.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/failing_syscall.hpp"
#include "support/in_child.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::Confinement;
using Bound = platform::ConfinementFailure::Bound;

constexpr std::size_t MiB = std::size_t{1} << 20;

std::string failure_text(const std::optional<platform::ConfinementFailure>& f) {
  if (!f) return "taken";
  return "bound " + std::to_string(static_cast<int>(f->bound)) + " error " + std::to_string(f->error);
}

// A private writable mapping of `bytes`, touched: true when the system granted it.
bool map_memory(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  static_cast<volatile char*>(p)[bytes - 1] = 1;
  return true;
}

TEST(Confinement, NoProgramStartsOnceForbidden) {
  const kxtest::ChildResult r = kxtest::run_in_child([] {
    std::string before = "started";
    char sh[] = "/bin/true";
    char* argv[] = {sh, nullptr};
    pid_t pid = -1;
    // Allowed before: the same start works.
    if (const int rc = ::posix_spawn(&pid, sh, nullptr, nullptr, argv, environ); rc != 0)
      before = "refused " + std::to_string(rc);
    else ::waitpid(pid, nullptr, 0);
    const std::string taken = failure_text(platform::confine_this_process({.no_programs = true}));
    const int rc = ::posix_spawn(&pid, sh, nullptr, nullptr, argv, environ);
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    return before + " " + taken + " " + (rc == 0 ? std::string("started") : "refused " + std::to_string(rc));
  });
  ASSERT_TRUE(r.ok()) << r.out;
  EXPECT_EQ(r.out, "started taken refused " + std::to_string(EPERM));
}

TEST(Confinement, MemoryBeyondWhatItHoldsIsRefused) {
  const kxtest::ChildResult r = kxtest::run_in_child([] {
    const std::string taken = failure_text(platform::confine_this_process({.memory_beyond_now = 32 * MiB}));
    const bool within = map_memory(16 * MiB);
    const bool beyond = map_memory(32 * MiB);
    return taken + (within ? " within granted" : " within refused") + (beyond ? " beyond granted" : " beyond refused");
  });
  ASSERT_TRUE(r.ok()) << r.out;
  EXPECT_EQ(r.out, "taken within granted beyond refused");
}

// Processor time is counted, not the wall clock: the bound holds on a slow or busy machine too.
TEST(Confinement, ProcessorTimeEndsTheProcessOnItsSignal) {
  const kxtest::ChildResult r = kxtest::run_in_child([] {
    const std::string taken = failure_text(platform::confine_this_process({.cpu = 1s}));
    if (taken != "taken") return taken;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    for (volatile unsigned long spin = 0; std::chrono::steady_clock::now() < give_up;) spin = spin + 1;
    return std::string("still running after two minutes");
  });
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.out;
  EXPECT_EQ(WTERMSIG(r.status), platform::cpu_limit_signal());
}

TEST(Confinement, ABoundThatCannotBeTakenIsReported) {
  constexpr int REFUSED = EDOM;  // no call here fails with it of its own accord
  const struct {
    const char* what;
    std::vector<long> refused_calls;
    Confinement bounds;
    Bound bound;
  } cases[] = {
      {"a limit", {SYS_setrlimit, SYS_prlimit64}, {.cpu = 5s}, Bound::limits},
      {"its own size", {SYS_openat}, {.memory_beyond_now = 32 * MiB}, Bound::own_size},
      {"the ban on programs", {SYS_prctl}, {.no_programs = true}, Bound::programs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const kxtest::ChildResult r = kxtest::run_in_child([&c] {
      if (!kxtest::fail_syscalls(c.refused_calls, REFUSED)) return std::string("not set up");
      return failure_text(platform::confine_this_process(c.bounds));
    });
    ASSERT_TRUE(r.ok()) << r.out;
    EXPECT_EQ(r.out, failure_text(platform::ConfinementFailure{c.bound, REFUSED}));
  }
}

}  // namespace

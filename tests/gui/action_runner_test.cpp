// The one-action-at-a-time runner on its own, with a thread starter that runs the body on the
// calling thread (or refuses), so every outcome is seen at once.

#include "gui/action_runner.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

using gui::ActionStart;
using server_backend::ActionResult;

// The starter runs the body at once, so done has run before start_one_action returns; a thrown
// std::exception becomes its what(), anything else "unknown error".
TEST(ActionRunner, OutcomesOfTheActionReachDoneWithTheLockAlreadyFree) {
  struct Case {
    const char* name;
    std::function<ActionResult()> action;
    ActionResult want;
  };
  const Case cases[] = {
      {"success",
       [] {
         return ActionResult{true, "Started"};
       },
       {true, "Started"}},
      {"failure",
       [] {
         return ActionResult{false, "port taken"};
       },
       {false, "port taken"}},
      {"exception", []() -> ActionResult { throw std::runtime_error("boom"); }, {false, "boom"}},
      {"not an exception", []() -> ActionResult { throw 7; }, {false, "unknown error"}},
  };
  for (const auto& c : cases) {
    // A count of 1 means no action holds the lock.
    std::binary_semaphore busy{1};
    std::string thread_name;
    // Records the thread name asked for and runs the body on this thread instead of a new one.
    auto run_here = [&](const std::string& name, std::function<void()> body) {
      thread_name = name;
      body();
    };
    std::optional<ActionResult> got;
    bool free_in_done = false;
    const ActionStart start = gui::start_one_action(busy, run_here, "mgr-start", c.action, [&](const ActionResult& r) {
      got = r;
      // Succeeds only if the runner released the lock before calling done; releasing it again
      // leaves the semaphore as it was found.
      free_in_done = busy.try_acquire();
      if (free_in_done) busy.release();
    });
    EXPECT_EQ(start.state, ActionStart::State::started) << c.name;
    EXPECT_EQ(thread_name, "mgr-start") << c.name;
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->ok, c.want.ok) << c.name;
    EXPECT_EQ(got->message, c.want.message) << c.name;
    EXPECT_TRUE(free_in_done) << c.name << ": the lock is given back before done runs";
  }
}

TEST(ActionRunner, AHeldLockRefusesWithoutStartingAnything) {
  // A count of 0 stands for an action already running.
  std::binary_semaphore busy{0};
  bool started = false;
  const ActionStart start = gui::start_one_action(
      busy, [&](const std::string&, std::function<void()>) { started = true; }, "t",
      [] {
        return ActionResult{true, ""};
      },
      [](const ActionResult&) {});
  EXPECT_EQ(start.state, ActionStart::State::busy);
  // The starter was never called, so nothing ran.
  EXPECT_FALSE(started);
}

// Whatever stops the thread from starting, the lock is given back and the reason told.
TEST(ActionRunner, AThreadThatCannotStartGivesTheLockBack) {
  // Both ways starting a thread can throw: a system_error for missing resources and a failed
  // allocation.
  const std::function<void()> failures[] = {
      [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread"); },
      [] { throw std::bad_alloc(); },
  };
  for (const auto& fail : failures) {
    std::binary_semaphore busy{1};
    bool done = false;
    const ActionStart start = gui::start_one_action(
        busy, [&](const std::string&, std::function<void()>) { fail(); }, "t",
        [] {
          return ActionResult{true, ""};
        },
        [&](const ActionResult&) { done = true; });
    // Neither the action nor done ran, and the reason is given.
    EXPECT_EQ(start.state, ActionStart::State::not_started);
    EXPECT_FALSE(start.error.empty());
    EXPECT_FALSE(done);
    // Succeeds only if the lock was given back after the failed start.
    EXPECT_TRUE(busy.try_acquire()) << start.error;
  }
}

}  // namespace

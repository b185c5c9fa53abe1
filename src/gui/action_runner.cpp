/*
 * Starts a server action on its own thread, guarded by a one-permit semaphore that the action's
 * thread releases once the action returns.
 */
#include "gui/action_runner.hpp"

#include <exception>
#include <utility>

namespace gui {

using server_backend::ActionResult;

ActionStart start_one_action(std::binary_semaphore& busy, const ThreadStarter& start_thread,
                             const std::string& thread_name, std::function<ActionResult()> action,
                             std::function<void(const ActionResult&)> done) {
  // try_acquire never waits, so a second caller gets busy at once instead of queuing.
  if (!busy.try_acquire()) return {ActionStart::State::busy, {}};
  auto body = [&busy, action = std::move(action), done = std::move(done)] {
    ActionResult result;
    try {
      result = action();
    } catch (const std::exception& e) {
      result = {false, e.what()};
    } catch (...) {
      result = {false, "unknown error"};
    }
    // Released before `done` runs, so `done` can start the next action without finding the lock
    // still held.
    busy.release();
    done(result);
  };
  try {
    start_thread(thread_name, std::move(body));
  } catch (const std::exception& e) {
    busy.release();  // no thread will ever give it back
    return {ActionStart::State::not_started, e.what()};
  }
  return {ActionStart::State::started, {}};
}

}  // namespace gui

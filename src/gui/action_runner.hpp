#pragma once
// Server actions one at a time: the window's and the tray's action locks each admit one action,
// run on a thread of its own. Any thread may start one; the action's thread gives the lock back.

#include <functional>
#include <semaphore>
#include <string>

#include "server_backend/server_backend.hpp"

namespace gui {

// How the start of an action went.
struct ActionStart {
  enum class State { started, busy, not_started };
  State state;
  std::string error;  // not_started: why no thread could be started
};

// Starts a thread named `name` running `body`; throws when it cannot.
using ThreadStarter = std::function<void(const std::string& name, std::function<void()> body)>;

// Takes `busy` without waiting and runs `action` on a thread that `start_thread` starts under
// `thread_name`; busy, with nothing started, when another action holds the lock. The action's
// thread gives the lock back as soon as `action` has returned and then calls `done` with the
// result: an exception out of `action` is a failed result with its text ("unknown error" for
// one that is no std::exception). When no thread can be started the lock is given back here.
// A one-permit semaphore, not a mutex: the lock is released on another thread than took it.
ActionStart start_one_action(std::binary_semaphore& busy, const ThreadStarter& start_thread,
                             const std::string& thread_name, std::function<server_backend::ActionResult()> action,
                             std::function<void(const server_backend::ActionResult&)> done);

}  // namespace gui

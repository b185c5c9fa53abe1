#pragma once
// Waiting in tests for something another thread or process brings about.

#include <chrono>
#include <functional>
#include <thread>

#include "support/time_scale.hpp"

namespace kxtest {

// Polls `done` every 10 ms until it answers true or `timeout` passes; answers whether it did.
// The time-out is a duration (`10s`, `500ms`), so a bare number cannot be read in the wrong unit;
// it follows the run's time scale unless it is one of before_promise() (time_scale.hpp).
inline bool wait_until(const std::function<bool()>& done, WaitBound timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout.get();
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kxtest

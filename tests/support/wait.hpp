#pragma once
// Waiting in tests for something another thread or process brings about.

#include <chrono>
#include <functional>
#include <thread>

#include "support/time_scale.hpp"

namespace kxtest {

// Polls `done` every 10 ms until it answers true or `until` passes; answers whether it did.
inline bool wait_until_time(const std::function<bool()>& done, std::chrono::steady_clock::time_point until) {
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Polls `done` until it answers true or `timeout` passes; answers whether it did. The time-out is
// a duration (`10s`, `500ms`), so a bare number cannot be read in the wrong unit. It bounds how
// long a step may take, so it follows the run's time scale (time_scale.hpp).
inline bool wait_until(const std::function<bool()>& done, std::chrono::duration<double> timeout) {
  return wait_until_time(done, std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(scaled(timeout)));
}

// The same for a bound that the design promises (something comes before a cadence's next turn):
// it is not stretched, since a slower build does not change what was promised.
inline bool wait_until_promised(const std::function<bool()>& done, std::chrono::duration<double> bound) {
  return wait_until_time(
      done, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound));
}

}  // namespace kxtest

#pragma once
// Shared by the tests of the Tcl/Tk layer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "gui/tk/tk.hpp"

namespace kxtest {

// Runs the event loop until something destroys the root window. Fails the test and ends the
// loop when that has not happened within `deadline_ms` by the steady clock; aborts when even
// that cannot run (a starved loop), instead of hanging until the test time-out. The deadline is
// posted from a thread of its own, so that it holds for a test of the loop's timers too.
inline void run_loop(gui::tk::Interp& interp, int deadline_ms = 10000) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  const gui::tk::Poster poster = interp.poster();
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (cv.wait_for(lock, std::chrono::milliseconds(deadline_ms), [&] { return done; })) return;
    poster.post([&interp] {
      ADD_FAILURE() << "the event loop was still running after the deadline";
      interp.destroy_root();
    });
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) {
      std::fprintf(stderr, "the event loop is starved: not even its deadline ran\n");
      std::abort();
    }
  });
  interp.run();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
}

}  // namespace kxtest

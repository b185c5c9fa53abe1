#pragma once
// A wall clock that a test steps while the code under test runs, as `date -s` or an NTP
// correction steps the real one. The case runs again in a fresh process of its own with
// Debian's libfaketime preloaded, which takes the wall clock's offset from a file that the case
// rewrites; the steady clock stays the real one (FAKETIME_DONT_FAKE_MONOTONIC), as a real step
// leaves it. Only that process, and what it starts, sees the step.
//
//   TEST(Suite, Case) {
//     if (kxtest::rerun_with_a_steppable_clock()) return;  // done: the fresh process ran it
//     ...
//     ASSERT_TRUE(kxtest::step_wall_clock(-1h));
//   }

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/own_process.hpp"
#include "support/temp_dir.hpp"

namespace kxtest {

// In the process the case started in: runs it in a fresh process whose wall clock
// step_wall_clock moves, and answers true (see rerun_in_own_process). There: answers false.
inline bool rerun_with_a_steppable_clock() {
  if (in_own_process()) return false;
  const std::filesystem::path library = KX_FAKETIME_LIBRARY;
  if (!std::filesystem::exists(library)) {
    ADD_FAILURE() << "no " << library << ": Debian's libfaketime moves the clock (scripts/bootstrap installs it)";
    return true;
  }
  TempDir dir("kx-stepped-clock");
  const std::filesystem::path offset = dir / "offset";
  write_file(offset, "+0\n");
  const char* asan = std::getenv("ASAN_OPTIONS");
  return rerun_in_own_process(
      As::this_user,
      {
          "LD_PRELOAD=" + library.string(),
          "FAKETIME_TIMESTAMP_FILE=" + offset.string(),
          "FAKETIME_NO_CACHE=1",  // read at every look at the clock: a step takes at once
          "FAKETIME_DONT_FAKE_MONOTONIC=1",
          // The address sanitizer's runtime asks to be the first library
          // loaded; the preloaded one comes before it.
          std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
      });
}

// Steps this process's wall clock by `by` from where it stands; answers whether it moved so
// (when not, the test's failure says why).
[[nodiscard]] inline bool step_wall_clock(std::chrono::seconds by) {
  using namespace std::chrono;
  const char* file = std::getenv("FAKETIME_TIMESTAMP_FILE");
  if (file == nullptr) {
    ADD_FAILURE() << "step_wall_clock needs a case run through rerun_with_a_steppable_clock";
    return false;
  }
  const auto wall_ahead = [] {
    return system_clock::now().time_since_epoch() - steady_clock::now().time_since_epoch();
  };
  const std::filesystem::path path = file;
  const long long offset = std::stoll(read_file(path)) + by.count();
  const auto before = wall_ahead();
  // Written whole under another name and renamed, so a look at the clock never reads half of it.
  const std::filesystem::path next = path.string() + ".next";
  write_file(next, (offset >= 0 ? "+" : "") + std::to_string(offset) + "\n");
  std::filesystem::rename(next, path);
  const auto moved = duration_cast<seconds>(wall_ahead() - before);
  if (moved < by - 5s || moved > by + 5s) {
    ADD_FAILURE() << "the wall clock moved by " << moved.count() << " s, not " << by.count() << " s: is "
                  << KX_FAKETIME_LIBRARY << " preloaded?";
    return false;
  }
  return true;
}

}  // namespace kxtest

#include "common/monotonic.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace {

using monotonic::Clock;
using Seconds = std::chrono::duration<double>;

// A deadline is never before now, and one too far to count in the clock's nanoseconds is the
// clock's end rather than an overflow into the past.
TEST(Monotonic, DeadlineAfter) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double timeout : {-5.0, -inf, nan, 0.0}) {
    const auto before = Clock::now();
    const auto deadline = monotonic::deadline_after(Seconds(timeout));
    EXPECT_GE(deadline, before) << timeout;
    EXPECT_LE(deadline, Clock::now()) << timeout;
  }
  for (const double timeout : {inf, 1e300, 300.0 * 365 * 24 * 3600}) {
    EXPECT_EQ(monotonic::deadline_after(Seconds(timeout)), Clock::time_point::max()) << timeout;
  }
  const auto before = Clock::now();
  const auto deadline = monotonic::deadline_after(Seconds(1.5));
  const auto after = Clock::now();
  EXPECT_GE(deadline - before, std::chrono::milliseconds(1500));
  EXPECT_LE(deadline - after, std::chrono::milliseconds(1500));
}

}  // namespace

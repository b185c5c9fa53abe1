#pragma once
// The monotonic clock, which no change of the wall clock moves: deadlines are its time points,
// and times that records keep as numbers are its reading in seconds.

#include <chrono>

namespace monotonic {

using Clock = std::chrono::steady_clock;

// A time-out this long or longer is never reached. It still fits the clock's nanoseconds, so a
// wait cut to it can be counted in them.
inline constexpr std::chrono::hours NEVER_REACHED{24 * 365 * 100};

// The moment `timeout` from now: now for a negative (or NaN) one, and the clock's last time
// point for one of NEVER_REACHED or more, which no wait ever reaches.
Clock::time_point deadline_after(std::chrono::duration<double> timeout);

// The clock's reading in seconds, for times a record keeps and compares as numbers.
double seconds_now();

}  // namespace monotonic

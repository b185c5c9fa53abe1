#include "common/monotonic.hpp"

namespace monotonic {

Clock::time_point deadline_after(std::chrono::duration<double> timeout) {
  const Clock::time_point now = Clock::now();
  if (!(timeout.count() > 0.0)) return now;
  // Converted to the clock's nanoseconds, a longer one could overflow.
  if (timeout >= NEVER_REACHED) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

double seconds_now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

}  // namespace monotonic

#pragma once
// How long a test lets something take. The waits that bound how long a step may take are what a
// fast machine shows; a sanitizer slows every process down several times over, so such waits are
// stretched by one factor, set by scripts/test from its mode (KX_TEST_TIME_SCALE). What the
// design promises (a cadence, a product's own time-out) is not a wait of this kind.

#include <chrono>
#include <cstdlib>
#include <string>

namespace kxtest {

// 1 in a plain build's run; read once.
inline double time_scale() {
  static const double scale = [] {
    const char* v = std::getenv("KX_TEST_TIME_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    return (end != v && *end == '\0' && d >= 1.0 && d <= 100.0) ? d : 1.0;
  }();
  return scale;
}

// `d` stretched by the run's time scale, in the unit it came in.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
      std::chrono::duration<double, Period>(static_cast<double>(d.count()) * time_scale()));
}

}  // namespace kxtest

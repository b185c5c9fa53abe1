#pragma once
// How long a test lets something take. The waits that bound how long a step may take are what a
// fast machine shows; a sanitizer slows every process down several times over, so such waits are
// stretched by one factor, set by scripts/test from its mode (KX_TEST_TIME_SCALE). What the
// design promises (a cadence, a product's own time-out) is not a wait of this kind.

#include <algorithm>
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

// How long a wait may last. A duration bounds how long a step may take and is stretched by the
// run's time scale; before_promise() is a bound that the design's promise sets, which a slower
// build does not move. Waits take it, so neither kind can be passed where the other was meant,
// and a bound passed on from one wait to another is stretched once.
class WaitBound {
 public:
  template <class Rep, class Period>
  WaitBound(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit, so that `10s` is a bound
      : _d(scaled(std::chrono::duration<double>(d))) {}
  std::chrono::steady_clock::duration get() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(_d);
  }

 private:
  struct Unscaled {};
  WaitBound(Unscaled, std::chrono::duration<double> d) : _d(d) {}
  friend WaitBound before_promise(std::chrono::duration<double> d, std::chrono::duration<double> promise);
  std::chrono::duration<double> _d;
};

// A wait for what must come before `promise` passes (the next turn of a cadence, say): `d`
// stretched by the time scale, but never beyond `promise`, however slow the build.
inline WaitBound before_promise(std::chrono::duration<double> d, std::chrono::duration<double> promise) {
  return WaitBound(WaitBound::Unscaled{}, std::min(scaled(d), promise));
}

}  // namespace kxtest

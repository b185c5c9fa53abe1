#pragma once
// This binary replaces the global allocation functions so that a test can make allocations on
// its own thread fail, as they would under a memory limit; nothing else here allocates through
// them while that is on.

#include <cstddef>

namespace kxtest {

// While it lives, allocations of at least `from` bytes made on this thread fail.
class LargeAllocationsFail {
 public:
  explicit LargeAllocationsFail(std::size_t from);
  ~LargeAllocationsFail();
  LargeAllocationsFail(const LargeAllocationsFail&) = delete;
  LargeAllocationsFail& operator=(const LargeAllocationsFail&) = delete;
};

}  // namespace kxtest

// Threads started together when memory runs out before the last of them is held.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "alloc_fault/failing_allocations.hpp"
#include "common/named_thread.hpp"

namespace {

using namespace std::chrono_literals;

// A start that cannot allocate throws, and the holder, left by that exception, joins the
// threads already running instead of ending the process with joinable threads.
TEST(JoinedThreadsOutOfMemory, AFailedStartLeavesTheRunningThreadsJoined) {
  for (const int running : {1, 4}) {  // 4: the failing start is also the one that needs more room
    SCOPED_TRACE(running);
    std::atomic<int> finished{0};
    bool thrown = false;
    try {
      threading::JoinedThreads threads;
      for (int i = 0; i < running; ++i) {
        threads.start("t-joined", [&] {
          std::this_thread::sleep_for(100ms);  // still running when the next start fails
          ++finished;
        });
      }
      kxtest::LargeAllocationsFail fail(1);
      threads.start("t-joined", [&] { ++finished; });
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(finished.load(), running);
  }
}

}  // namespace

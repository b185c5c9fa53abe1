#include "common/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/event.hpp"

namespace {

using namespace std::chrono_literals;

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What the OS shows for a thread started with each name; a name it cannot hold is cut, not
// refused, and an empty one keeps the starter's.
TEST(NamedThread, NameOnTheOsThread) {
  const std::string starter = current_thread_name();
  const struct {
    std::string given;
    std::string shown;
  } cases[] = {
      {"mgr-poll", "mgr-poll"},
      {"tray-icon-setup", "tray-icon-setup"},  // exactly what the OS keeps
      {"mgr-activate-listener", "mgr-activate-li"},
      {"", starter},
  };
  for (const auto& c : cases) {
    std::string seen;
    threading::start_thread(c.given, [&] { seen = current_thread_name(); }, {}).join();
    EXPECT_EQ(seen, c.shown) << c.given;
  }
}

// An escaping exception goes to the thread's handler, with the thread's name, and the process
// goes on; a body that returns never reaches the handler.
TEST(NamedThread, EscapingExceptionGoesToTheHandler) {
  struct Report {
    std::string name;
    std::optional<std::string> what;  // nullopt: not a std::exception
  };
  const struct {
    const char* label;
    std::function<void()> body;
    std::optional<Report> expected;
  } cases[] = {
      {"returns", [] {}, std::nullopt},
      {"std exception", [] { throw std::runtime_error("boom"); }, Report{"t-worker", "boom"}},
      {"other exception", [] { throw 42; }, Report{"t-worker", std::nullopt}},
  };
  for (const auto& c : cases) {
    std::vector<Report> reports;
    threading::start_thread("t-worker", c.body, [&](const std::string& name, const std::exception* e) {
      reports.push_back({name, e ? std::optional<std::string>(e->what()) : std::nullopt});
    }).join();
    if (!c.expected) {
      EXPECT_TRUE(reports.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(reports.size(), 1u) << c.label;
    EXPECT_EQ(reports[0].name, c.expected->name) << c.label;
    EXPECT_EQ(reports[0].what, c.expected->what) << c.label;
  }
}

TEST(NamedThread, BackgroundThreadRunsDetached) {
  // Nobody waits for the thread to end, so it owns a share of what it touches: it may still be
  // on its way out when the test has ended.
  struct Seen {
    threading::Event ran;
    std::string name;
  };
  const auto seen = std::make_shared<Seen>();
  threading::start_background_thread(
      "t-background",
      [seen] {
        seen->name = current_thread_name();
        seen->ran.set();
      },
      threading::ignore_uncaught);
  ASSERT_TRUE(seen->ran.wait(10s));
  EXPECT_EQ(seen->name, "t-background");
}

TEST(NamedThread, PrintedReport) {
  const std::runtime_error boom("boom");
  const struct {
    std::string name;
    const std::exception* e;
    std::string line;
  } cases[] = {
      {"mgr-diag", &boom, "Exception in thread mgr-diag: boom\n"},
      {"mgr-diag", nullptr, "Exception in thread mgr-diag\n"},
      {"", &boom, "Exception in thread (unnamed): boom\n"},
      {"", nullptr, "Exception in thread (unnamed)\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    threading::print_uncaught(c.name, c.e);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  testing::internal::CaptureStderr();
  threading::ignore_uncaught("mgr-diag", &boom);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Threads started together end together, however the starter leaves: by join(), which hands on
// what a body let out once every thread has ended, or by an exception of its own on its way out.
TEST(JoinedThreads, EveryThreadHasEndedWhenTheStarterGoesOn) {
  const struct {
    const char* label;
    bool body_fails;     // the second body throws
    bool starter_fails;  // the starter throws before it joins
    std::optional<std::string> caught;
  } cases[] = {
      {"joined", false, false, std::nullopt},
      {"a body fails", true, false, "body failed"},
      {"the starter fails", false, true, "starter failed"},
      {"both fail", true, true, "starter failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::atomic<int> finished{0};
    std::mutex names_mutex;
    std::vector<std::string> names;
    std::optional<std::string> caught;
    try {
      threading::JoinedThreads threads;
      for (int i = 0; i < 3; ++i) {
        threads.start("t-joined-" + std::to_string(i), [&, i] {
          {
            std::lock_guard lock(names_mutex);
            names.push_back(current_thread_name());
          }
          std::this_thread::sleep_for(50ms);  // still running when the starter goes on
          if (c.body_fails && i == 1) throw std::runtime_error("body failed");
          ++finished;
        });
      }
      if (c.starter_fails) throw std::runtime_error("starter failed");
      threads.join();
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, c.caught);
    EXPECT_EQ(finished.load(), c.body_fails ? 2 : 3);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"t-joined-0", "t-joined-1", "t-joined-2"}));
  }
}

// Without a handler nothing is caught: the exception ends the process, as in a plain thread.
TEST(NamedThreadDeathTest, NoHandlerCatchesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(threading::start_thread("t-bare", [] { throw std::runtime_error("nobody caught me"); }, {}).join(),
               "nobody caught me");
}

}  // namespace

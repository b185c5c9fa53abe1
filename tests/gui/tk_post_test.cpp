// Handing callables from other threads to the event loop.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tcl.h>

#include "gui/tk/tk.hpp"
#include "gui/tk_support.hpp"

using gui::tk::Interp;
using gui::tk::Poster;

namespace {

TEST(TkPost, PostsFromSeveralThreadsRunInOrderOnTheMainThread) {
  Interp interp;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  const auto main_id = std::this_thread::get_id();

  std::vector<std::pair<int, int>> ran;  // (thread, sequence), touched on the main thread only
  int off_main = 0;
  const Poster poster = interp.poster();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int seq = 0; seq < kPerThread; ++seq) {
        const bool taken = poster.post([&, t, seq] {
          if (std::this_thread::get_id() != main_id) ++off_main;
          ran.emplace_back(t, seq);
          if (ran.size() == static_cast<std::size_t>(kThreads * kPerThread)) interp.destroy_root();
        });
        ASSERT_TRUE(taken);
        if (seq % 256 == 0) std::this_thread::yield();
      }
    });
  }
  // Some posts arrive before the loop starts; they wait for it.
  kxtest::run_loop(interp, 30000);
  for (auto& w : workers) w.join();

  EXPECT_EQ(off_main, 0);
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& [t, seq] : ran) {
    ASSERT_EQ(seq, next[t]) << "thread " << t;
    ++next[t];
  }
}

// A post that waits in a nested loop, as a modal message box does, must not hold up later posts.
TEST(TkPost, LaterPostsRunWhileAPostWaitsInANestedLoop) {
  Interp interp;
  gui::tk::StringVar answer(interp);
  std::vector<std::string> order;
  const Poster poster = interp.poster();
  interp.post([&] {
    order.push_back("dialog opens");
    std::thread([poster, &answer, &order] {
      poster.post([&] {
        order.push_back("later post");
        answer.set("OK");
      });
    }).detach();
    interp.call({"vwait", answer.name()});
    order.push_back("dialog closed");
    interp.destroy_root();
  });
  kxtest::run_loop(interp);
  EXPECT_EQ(order, (std::vector<std::string>{"dialog opens", "later post", "dialog closed"}));
}

TEST(TkPost, PostsQueuedBehindTheRootsDestructionNeverRun) {
  Interp interp;
  auto token = std::make_shared<int>(0);
  bool late_ran = false;
  interp.post([&] { interp.destroy_root(); });
  interp.post([&, token] { late_ran = true; });
  kxtest::run_loop(interp);
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(token.use_count(), 1) << "the dropped callable was kept";

  bool after_ran = false;
  EXPECT_FALSE(interp.post([&] { after_ran = true; }));
  interp.update();
  EXPECT_FALSE(after_ran);
}

// A post wakes the loop through a descriptor; when the root goes before the wake-up is
// serviced, the descriptor must not stay readable, or every later loop spins on it and never
// returns. Run in a child process with an alarm, so that a spinning loop is a failed test
// instead of a hung suite.
TEST(TkPost, UpdateReturnsAfterThePostThatWokeItWasDroppedWithTheRoot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(30);
        Interp interp;
        const Poster poster = interp.poster();
        bool ran = false;
        std::thread([&] { poster.post([&] { ran = true; }); }).join();
        interp.destroy_root();
        interp.update();
        interp.update();
        std::_Exit(ran ? 3 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(TkPost, DestroyingTheRootStopsPostsAtOnce) {
  Interp interp;
  interp.destroy_root();
  EXPECT_FALSE(interp.root_exists());
  EXPECT_FALSE(interp.post([] {}));
  interp.destroy_root();  // a second time: nothing
}

TEST(TkPost, PosterOutlivesTheInterpreter) {
  auto interp = std::make_unique<Interp>();
  const Poster poster = interp->poster();
  auto token = std::make_shared<int>(0);
  bool ran = false;
  ASSERT_TRUE(poster.post([&, token] { ran = true; }));  // queued, never serviced
  interp.reset();
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1) << "the queued callable was not dropped";
  EXPECT_FALSE(poster.post([&, token] { ran = true; }));
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(Poster().post([] {}));
}

// The threads that hold an allocator cache of Tcl's own, as Tcl lists them.
int tcl_thread_caches() {
  Tcl_DString ds;
  Tcl_DStringInit(&ds);
  Tcl_GetMemoryInfo(&ds);
  const std::string info(Tcl_DStringValue(&ds), static_cast<std::size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  int n = 0;
  for (auto at = info.find("thread0x"); at != std::string::npos; at = info.find("thread0x", at + 1)) ++n;
  return n;
}

// One-shot workers that post, as every log read of the live tail does, must not each leave
// a cache behind.
TEST(TkPost, WorkersThatPostGiveTclsThreadMemoryBackWhenTheyEnd) {
  Interp interp;
  const Poster poster = interp.poster();
  int ran = 0;
  interp.update();
  const int before = tcl_thread_caches();
  for (int i = 0; i < 8; ++i) {
    bool taken = false;
    std::thread([&] { taken = poster.post([&] { ++ran; }); }).join();
    ASSERT_TRUE(taken);
    interp.update();  // serviced, so the next worker's post is a fresh wake-up
  }
  EXPECT_EQ(ran, 8);
  EXPECT_EQ(tcl_thread_caches(), before);
}

// Workers flood the loop with posts; its timer still gets its turn to destroy the root, and
// shutdown and the interpreter's deletion happen while the workers go on posting.
TEST(TkPost, WorkersPostingThroughShutdownAreDroppedSafely) {
  auto interp = std::make_unique<Interp>();
  const Poster poster = interp->poster();
  auto token = std::make_shared<int>(0);
  std::atomic<bool> stop{false};
  std::atomic<int> refused_then_taken{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      bool refused = false;
      while (!stop) {
        const bool taken = poster.post([&, token] { ++ran; });
        if (refused && taken) ++refused_then_taken;
        refused = refused || !taken;
      }
    });
  }
  // Ends the loop once some posts ran: a slow (sanitizer) build may not drain any within a
  // fixed delay.
  std::function<void()> finish = [&] {
    if (ran == 0) {
      interp->after(10, finish);
      return;
    }
    interp->destroy_root();
  };
  interp->after(30, finish);
  kxtest::run_loop(*interp);
  const int ran_in_loop = ran;
  interp.reset();  // with workers still posting
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& w : workers) w.join();

  EXPECT_GT(ran_in_loop, 0);
  EXPECT_EQ(ran.load(), ran_in_loop) << "a callable ran after the loop ended";
  EXPECT_EQ(refused_then_taken.load(), 0) << "a post was taken after one was refused";
  EXPECT_EQ(token.use_count(), 1) << "dropped callables were kept";
}

}  // namespace

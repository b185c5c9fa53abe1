// Delay from a post on a worker thread to the start of its run on the Tk event loop, with the
// loop otherwise idle and with other threads keeping processors busy. Needs an X display.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gui/tk/tk.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSamples = 5000;

struct Scenario {
  const char* name;
  unsigned busy_threads;
};

// Burns processor time until told to stop.
void spin(const std::atomic<bool>& stop) {
  std::uint64_t x = 88172645463325252ULL;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 4096; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
  }
  if (x == 42) std::puts("");  // keeps the loop from being optimised away
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[idx];
}

// One worker posts kSamples callables, each after the previous one has run and a short random
// pause, so every post meets a loop that is waiting for events.
std::vector<double> measure(const gui::tk::Poster& poster, unsigned busy_threads) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (unsigned i = 0; i < busy_threads; ++i) busy.emplace_back(spin, std::cref(stop));

  std::vector<double> delays_us;
  delays_us.reserve(kSamples);
  std::mutex m;
  std::condition_variable cv;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause_us(100, 400);
  for (int i = 0; i < kSamples; ++i) {
    bool ran = false;
    const auto t0 = Clock::now();
    poster.post([&, t0] {
      const auto dt = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      std::lock_guard lock(m);
      delays_us.push_back(dt);
      ran = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ran; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
  }
  stop = true;
  for (auto& t : busy) t.join();
  return delays_us;
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::puts("ui_handover_bench: no DISPLAY, nothing measured");
    return 0;
  }
  gui::tk::Interp interp;
  interp.call({"ttk::label", ".l", "-text", "idle"});
  interp.call({"pack", ".l"});

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const Scenario scenarios[] = {
      {"idle loop", 0},
      {"one busy worker thread", 1},
      {"every core busy", cores},
  };

  const gui::tk::Poster poster = interp.poster();
  std::thread driver([&] {
    std::printf("post-to-run delay on the Tk event loop, %d posts each, microseconds (%u cores)\n", kSamples, cores);
    std::printf("%-26s %10s %10s %10s\n", "scenario", "p50", "p99", "max");
    for (const auto& s : scenarios) {
      const auto d = measure(poster, s.busy_threads);
      std::printf("%-26s %10.1f %10.1f %10.1f\n", s.name, percentile(d, 0.50), percentile(d, 0.99),
                  *std::max_element(d.begin(), d.end()));
      std::fflush(stdout);
    }
    poster.post([&] { interp.destroy_root(); });
  });
  interp.run();
  driver.join();
  return 0;
}

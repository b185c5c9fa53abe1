// Resident memory of the manager window while it works, against the stand-in server with a
// demo-like data folder (configuration, service settings, a log folder with a log).
//
//   window_memory_bench              1,000 poll cycles, then 1,000 log reads, back to back;
//                                    prints the resident set after each phase and the growth.
//   window_memory_bench --realtime S runs the window as an operator leaves it for S seconds
//                                    (live tail on, ordinary poll interval) and prints the
//                                    resident set every minute and the growth after the first.
//     --grow B --line-bytes N        with --realtime: the log grows by B bytes a second of
//                                    lines of N bytes each (line feed included) and the LOGS
//                                    tab is the one shown, as an operator watching a busy log.
//
// Needs an X display. Goal: at most 1 MB of growth after the first minute (or after warming up);
// with a growing log, a resident set that stops growing once the view is full, under 60 MB.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "gui/window/app_window.hpp"
#include "gui/window_probe.hpp"
#include "support/test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Runs `fn` on the UI thread and waits for it.
void on_ui(gui::ServerManagerWindow& w, const std::function<void()>& fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  probe(w)._ui([&] {
    fn();
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
    std::puts("the event loop did not run a hand-over within 60 s");
    std::_Exit(1);
  }
}

std::shared_ptr<const gui::Snapshot> stored(gui::ServerManagerWindow& w) { return probe(w)._snapshot.load(); }

// One poll cycle started at once and waited for, its render included.
void one_poll_cycle(gui::ServerManagerWindow& w) {
  const auto before = stored(w);
  probe(w)._poll_wake.set();
  while (stored(w) == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  on_ui(w, [] {});  // the render was posted before this
}

// One incremental log read on its own thread, waited for until its result was shown.
void one_log_read(gui::ServerManagerWindow& w) {
  on_ui(w, [&] { probe(w)._read_log_async(false); });
  bool idle = false;
  while (!idle) {
    on_ui(w, [&] { idle = !probe(w)._log_read_running && !probe(w)._log_read_pending; });
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void print_rss(const char* what, long base_kb) {
  const long now = rss_kb();
  std::printf("  %-44s %8ld kB  (%+ld kB)\n", what, now, now - base_kb);
  std::fflush(stdout);
}

void back_to_back(gui::ServerManagerWindow& w) {
  constexpr int kWarmUp = 50;
  constexpr int kCycles = 1000;
  constexpr int kReads = 1000;
  std::puts("resident memory of the window, back-to-back poll cycles and log reads");
  const long start = rss_kb();
  print_rss("at start", start);
  for (int i = 0; i < kWarmUp; ++i) one_poll_cycle(w);
  for (int i = 0; i < kWarmUp; ++i) one_log_read(w);
  const long warm = rss_kb();
  print_rss("after warming up (50 cycles, 50 reads)", start);
  const auto t0 = Clock::now();
  for (int i = 0; i < kCycles; ++i) one_poll_cycle(w);
  const double cycles_s = std::chrono::duration<double>(Clock::now() - t0).count();
  print_rss("after 1,000 poll cycles", start);
  const auto t1 = Clock::now();
  for (int i = 0; i < kReads; ++i) one_log_read(w);
  const double reads_s = std::chrono::duration<double>(Clock::now() - t1).count();
  print_rss("after 1,000 log reads", start);
  std::printf("  poll cycles took %.1f s, log reads %.1f s\n", cycles_s, reads_s);
  const long growth = rss_kb() - warm;
  std::printf("growth after warming up: %ld kB (goal: at most 1024 kB)\n", growth);
}

// Appends lines of `line_bytes` bytes to `log` at `bytes_per_s` until `stop`, in steps of 100 ms.
void grow_log(const fs::path& log, long bytes_per_s, long line_bytes, const std::atomic<bool>& stop) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("grow_log: open");
    return;
  }
  const long per_step = std::max(1L, bytes_per_s / 10 / line_bytes);
  long n = 0;
  auto next = Clock::now();
  std::string chunk;
  while (!stop) {
    chunk.clear();
    for (long i = 0; i < per_step; ++i) {
      std::string line = "2024-01-31 12:00:00,123 INFO kestrix: long line " + std::to_string(n++) + " ";
      line.resize(static_cast<std::size_t>(line_bytes - 1), 'x');
      chunk += line;
      chunk += '\n';
    }
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      std::perror("grow_log: write");
      break;
    }
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
  ::close(fd);
}

void realtime(gui::ServerManagerWindow& w, int seconds) {
  std::printf("resident memory of the window left running for %d s, live tail on\n", seconds);
  const long start = rss_kb();
  long first_minute = 0;
  const auto t0 = Clock::now();
  for (int minute = 1; minute * 60 <= seconds; ++minute) {
    std::this_thread::sleep_until(t0 + std::chrono::minutes(minute));
    long lines = 0;
    long chars = 0;
    bool tail = false;
    on_ui(w, [&] {
      lines = probe(w).root.call({probe(w).log_text, "count", "-lines", "1.0", "end"}).to_wide();
      chars = probe(w).root.call({probe(w).log_text, "count", "-chars", "1.0", "end"}).to_wide();
      tail = probe(w)._live_tail->get() && probe(w)._log_tail_job.has_value();
    });
    const long now = rss_kb();
    if (minute == 1) first_minute = now;
    std::printf(
        "  minute %3d: %8ld kB  (%+ld kB since start, %+ld kB since minute 1)  tail %s, view %ld lines, %ld chars\n",
        minute, now, now - start, now - first_minute, tail ? "following" : "NOT following", lines, chars);
    std::fflush(stdout);
  }
  std::printf("growth after the first minute: %ld kB (goal: at most 1024 kB)\n", rss_kb() - first_minute);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::puts("window_memory_bench: no DISPLAY, nothing measured");
    return 0;
  }
  int realtime_s = 0;
  long grow_bytes_per_s = 0;
  long line_bytes = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--realtime") == 0 && i + 1 < argc) realtime_s = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--grow") == 0 && i + 1 < argc) grow_bytes_per_s = std::atol(argv[++i]);
    else if (std::strcmp(argv[i], "--line-bytes") == 0 && i + 1 < argc) line_bytes = std::atol(argv[++i]);
  }
  const bool growing = realtime_s > 0 && grow_bytes_per_s > 0 && line_bytes > 1;

  // The stand-in server writes its log into its own log folder, which is the window's too.
  kxtest::TestServer srv;
  char tmpl[] = "/tmp/kx-membench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path data = dir / "data", install = dir / "install";
  fs::create_directories(data);
  fs::create_directories(install);
  {
    std::ofstream(data / "config.json") << "{\"server\": {\"port\": " << srv.port()
                                        << ", \"port_redirect_enabled\": false}}";
    std::ofstream(data / "service-monitor.json") << "{\"install_dir\": \"" << install.string() << "\"}";
    std::ofstream log(srv.logs_dir() / "kestrix.log", std::ios::app);
    for (int i = 0; i < 2000; ++i) {
      log << "2024-01-31 12:00:00,123 " << (i % 7 == 0 ? "WARNING" : "INFO") << " kestrix: request " << i
          << " handled in 3 ms\n";
    }
    std::ofstream(srv.logs_dir() / "post-install-summary.txt") << "installed\n";
  }
  ::setenv("KESTRIX_DATA_DIR", data.c_str(), 1);
  ::setenv("KESTRIX_LOG_DIR", srv.logs_dir().c_str(), 1);
  ::setenv("KESTRIX_CONFIG_FILE", (data / "config.json").c_str(), 1);
  // Supervision would "restart" by ending every server process of the machine found by name.
  ::setenv("KESTRIX_MGR_AUTO_RESTART", "0", 1);

  auto* window = new gui::ServerManagerWindow(gui::WindowOptions{});
  auto& w = *window;
  const fs::path log = srv.logs_dir() / "kestrix.log";
  std::atomic<bool> stop_growing{false};
  std::thread grower;
  std::thread driver([&] {
    // The window's own start: the first snapshot and the first reads.
    while (!stored(w) || stored(w)->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (growing) {
      std::printf("the log grows by %ld bytes a second, in lines of %ld bytes; the LOGS tab is shown\n",
                  grow_bytes_per_s, line_bytes);
      on_ui(w, [&] { probe(w).root.call({probe(w)._nb, "select", probe(w)._tab_logs}); });
      grower = std::thread([&] { grow_log(log, grow_bytes_per_s, line_bytes, stop_growing); });
    }
    if (realtime_s > 0) realtime(w, realtime_s);
    else back_to_back(w);
    std::fflush(stdout);
    probe(w)._ui([&] { w.destroy(); });
  });
  w.run();
  driver.join();
  stop_growing = true;
  if (grower.joinable()) grower.join();
  srv.stop();
  // The process ends without destructors, so the grown log goes here or never.
  std::error_code ec;
  fs::remove_all(srv.dir(), ec);
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  // The window is kept, as the program keeps it: its detached workers may still be running.
  std::_Exit(0);
}

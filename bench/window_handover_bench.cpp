// Delay from a hand-over posted on a worker thread (the window's _ui) to its run on the event
// loop, p50/p99/max, while the manager window does its ordinary work:
//   - its poll worker runs against a server that accepts connections and never answers, woken
//     again as soon as each cycle ends;
//   - its live tail follows a log that grows by 10 MB/s;
//   - its live tail follows a log that gets a 1 MB line every second between short ones.
// Each scenario also gives the CPU time the UI thread spent. Needs an X display. Target: p99
// under 16 ms.

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gui/window/app_window.hpp"
#include "gui/window_probe.hpp"
#include "support/test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Each scenario runs long enough for several poll cycles against the silent server (about 6 s
// each) and several timed reads of the tail (every 2 s).
constexpr auto kScenarioTime = std::chrono::seconds(25);

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[idx];
}

using kxtest::SilentListener;

// Appends log lines at `bytes_per_s` until told to stop.
void grow_log(const fs::path& path, double bytes_per_s, const std::atomic<bool>& stop) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::string chunk;
  for (int i = 0; chunk.size() < 64 * 1024; ++i) {
    chunk += "2024-01-31 12:00:00,123 " + std::string(i % 4 == 0 ? "ERROR" : "INFO") +
             " kestrix: request handled in 3 ms, path /api/items/" + std::to_string(i) + " [ok] {x}\n";
  }
  const auto start = Clock::now();
  double written = 0;
  while (!stop) {
    const double due = std::chrono::duration<double>(Clock::now() - start).count() * bytes_per_s;
    if (written < due) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) break;
      written += static_cast<double>(chunk.size());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::close(fd);
}

// Appends a line of `long_bytes` every second and two short lines a second in between, as a
// server that now and then logs a huge payload does.
void grow_log_with_long_lines(const fs::path& path, std::size_t long_bytes, const std::atomic<bool>& stop) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::string long_line = "2024-01-31 12:00:00,123 INFO kestrix: payload ";
  for (int i = 0;; ++i) {
    const std::string piece = "\u00e9t\u00e9 [x] {y} " + std::to_string(i) + ' ';
    if (long_line.size() + piece.size() + 1 > long_bytes) break;
    long_line += piece;
  }
  long_line.resize(long_bytes - 1, '.');
  long_line += '\n';
  const std::string short_line = "2024-01-31 12:00:00,456 INFO kestrix: request handled in 3 ms\n";
  for (int tick = 0; !stop; ++tick) {
    const std::string& line = tick % 2 == 0 ? long_line : short_line;
    if (::write(fd, line.data(), line.size()) < 0) break;
    if (tick % 2 == 0 && ::write(fd, short_line.data(), short_line.size()) < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ::close(fd);
}

// CPU time a thread has used so far, in seconds.
double thread_cpu_s(pthread_t thread) {
  clockid_t clock{};
  timespec ts{};
  if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the window showed at the end of a scenario, read on the UI thread.
void report_window(gui::ServerManagerWindow& w) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string status, lines;
  gui::WindowProbe p(w);
  p._ui([&] {
    status = p.status_var->get();
    lines = p.root.call({p.log_text, "count", "-lines", "1.0", "end"}).str();
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  std::printf("    status bar: %s; log view: %s lines\n", status.c_str(), lines.c_str());
}

struct Measured {
  std::vector<double> delays_ms;
  double ui_cpu_s = 0;
};

Measured measure(gui::ServerManagerWindow& w, pthread_t ui_thread) {
  std::vector<double> delays_ms;
  const double cpu0 = thread_cpu_s(ui_thread);
  const auto until = Clock::now() + kScenarioTime;
  std::mutex m;
  std::condition_variable cv;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause_us(500, 2500);
  gui::WindowProbe p(w);
  while (Clock::now() < until) {
    bool ran = false;
    const auto t0 = Clock::now();
    p._ui([&, t0] {
      const auto dt = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::lock_guard lock(m);
      delays_ms.push_back(dt);
      ran = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; })) {
      std::puts("a hand-over did not run within 10 s");
      std::exit(1);
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
  }
  return {std::move(delays_ms), thread_cpu_s(ui_thread) - cpu0};
}

void print_row(const char* scenario, const Measured& m) {
  const auto& d = m.delays_ms;
  std::printf("%-56s %8zu %8.2f %8.2f %8.2f %8.2f\n", scenario, d.size(), percentile(d, 0.5), percentile(d, 0.99),
              *std::max_element(d.begin(), d.end()), m.ui_cpu_s);
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::puts("window_handover_bench: no DISPLAY, nothing measured");
    return 0;
  }
  char tmpl[] = "/tmp/kx-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path data = dir / "data", logs = dir / "logs";
  fs::create_directories(data);
  fs::create_directories(logs);
  SilentListener silent;
  {
    std::ofstream(data / "config.json") << "{\"server\": {\"port\": " << silent.port()
                                        << ", \"port_redirect_enabled\": false}}";
  }
  ::setenv("KESTRIX_DATA_DIR", data.c_str(), 1);
  ::setenv("KESTRIX_LOG_DIR", logs.c_str(), 1);
  ::setenv("KESTRIX_CONFIG_FILE", (data / "config.json").c_str(), 1);
  // The frozen server is ours to measure against: supervision would "restart" it by ending
  // every server process of the machine found by name.
  ::setenv("KESTRIX_MGR_AUTO_RESTART", "0", 1);
  { std::ofstream(logs / "kestrix.log") << "start\n"; }

  auto* window = new gui::ServerManagerWindow(gui::WindowOptions{});
  auto& w = *window;
  gui::WindowProbe p(w);
  const pthread_t ui_thread = ::pthread_self();  // run() below turns the event loop here

  std::thread driver([&] {
    std::printf(
        "hand-over delay on the window's event loop, %lld s of hand-overs each, milliseconds;\n"
        "CPU time of the UI thread over the same time, seconds\n",
        static_cast<long long>(kScenarioTime.count()));
    std::printf("%-56s %8s %8s %8s %8s %8s\n", "scenario", "samples", "p50", "p99", "max", "UI CPU");

    // The poll worker against a silent server, started again as soon as each cycle ends.
    std::atomic<bool> stop_waking{false};
    std::thread waker([&] {
      while (!stop_waking) {
        p._poll_wake.set();
        p._redetect_backend.set();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    print_row("poll worker against a silent server", measure(w, ui_thread));
    report_window(w);
    std::fflush(stdout);

    // Add the live tail of a log growing by 10 MB/s (the tail is on from the start of run()).
    std::atomic<bool> stop_log{false};
    std::thread writer(grow_log, logs / "kestrix.log", 10.0 * 1024 * 1024, std::cref(stop_log));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // let the view fill
    print_row("poll worker + live tail of a log growing 10 MB/s", measure(w, ui_thread));
    report_window(w);
    std::fflush(stdout);
    stop_log = true;
    writer.join();

    // The tail moves to a log of its own that gets 1 MB lines: the full read empties the view.
    // The LOGS tab is in front, as when an operator watches the tail.
    { std::ofstream(logs / "long.log") << "start\n"; }
    p._ui([&] {
      p.root.call({p._nb, "select", p._tab_logs});
      p.log_file_var->set("long.log");
      p._reset_log_tail();
    });
    std::atomic<bool> stop_long{false};
    std::thread long_writer(grow_log_with_long_lines, logs / "long.log", std::size_t{1} << 20, std::cref(stop_long));
    print_row("poll worker + live tail of 1 MB lines, one a second", measure(w, ui_thread));
    report_window(w);
    std::fflush(stdout);
    stop_long = true;
    long_writer.join();
    stop_waking = true;
    waker.join();
    p.root.poster().post([&] { w.destroy(); });
  });
  w.run();
  driver.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  // The window is kept: its poll worker may still be waiting on the silent server.
  std::_Exit(0);
}

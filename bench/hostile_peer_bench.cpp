// Time and peak memory of one healthy poll cycle's API reads (performance status, system
// information, the history) against a hostile or broken peer (tests/fixtures/hostile_peer).
//
//   hostile_peer_bench            every mode below, one after another
//   hostile_peer_bench MODE...    only these peer modes (see the peer's description)
//
// For each mode it prints the time the three reads took, the peak resident memory above the
// base, and whether the reads ended by themselves; a guard stops the peer after 120 s or 2 GiB
// of growth, so a client without bounds shows up here instead of taking the machine down.
// Goal: every mode ends by itself within a few times the step time-out, and the peak stays
// within 100 MB of the base.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "monitor_config.hpp"
#include "platform/http_client.hpp"
#include "server_backend/server_backend.hpp"
#include "support/hostile_peer.hpp"

namespace {

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// Starts a new peak: the high-water mark falls back to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

monitor_config::MonitorConfig config_for(const std::string& health_url) {
  monitor_config::MonitorConfig cfg;
  cfg.health_url = health_url;
  cfg.health_urls = {health_url};
  return cfg;
}

struct Outcome {
  std::size_t kept = 0;  // what the reads handed back, so nothing is optimised away
};

}  // namespace

int main(int argc, char** argv) {
  namespace sb = server_backend;
  const std::string cap = std::to_string(platform::HTTP_MAX_BODY_BYTES);
  std::vector<std::string> modes(argv + 1, argv + argc);
  if (modes.empty()) {
    modes = {"trickle-headers", "trickle-body",   "endless-close", "endless-chunked",
             "huge-length",     "json:209715200", "json:" + cap,   "json-zeros:" + cap};
  }
  std::printf("%-24s %10s %12s  %s\n", "mode", "seconds", "peak MB", "ended");
  for (const std::string& mode : modes) {
    kxtest::HostilePeer peer({"/api/=" + mode}, 500);
    const auto cfg = config_for(peer.url("/health"));
    reset_peak();
    const long base_kb = status_kb("VmRSS");
    const auto run = kxtest::run_guarded(
        peer,
        [&] {
          Outcome o;
          o.kept += sb::api_performance_status(cfg).size();
          o.kept += sb::api_system_info(cfg).size();
          o.kept += sb::api_performance_history(cfg, 30).size();
          return o;
        },
        std::chrono::seconds(120), 2LL << 30);
    const long peak_kb = status_kb("VmHWM");
    std::printf("%-24s %10.1f %12.1f  %s\n", mode.c_str(), std::chrono::duration<double>(run.took).count(),
                (peak_kb - base_kb) / 1024.0, run.ended_by_itself ? "by itself" : "stopped by the guard");
    std::fflush(stdout);
  }
  return 0;
}

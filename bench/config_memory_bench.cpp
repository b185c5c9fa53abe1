// Resident memory of reading the configuration when the server's config.json is large: for
// files of 1, 10 and 50 MB (mostly members the manager does not use, its own keys last), each
// read in a fresh process as a tray-mode start reads it (twice): the resident set before, at its
// peak and after the records are made.
//
//   config_memory_bench            the table of the three sizes.
//   config_memory_bench --mb N     one file of N MB.
//
// Goals: the peak at most 3 times the file's size above the start; the resident set afterwards
// within 5 MB of the start; the record holds the file's ports.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "monitor_config.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHealth = "http://127.0.0.1:9123/health";

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

// A config.json of about `bytes` bytes: sections of settings the manager ignores, a long list,
// and a "server" object whose own unused members come before its ports.
void write_config(const fs::path& file, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const std::size_t third = bytes / 3;
  std::size_t written = 0;
  auto put = [&](const std::string& s) {
    out << s;
    written += s.size();
  };
  put("{\n  \"plugins\": {\n");
  for (long i = 0; written < third; ++i) {
    put("    \"plugin_" + std::to_string(i) + "\": {\"enabled\": " + (i % 2 ? "true" : "false") +
        ", \"weight\": " + std::to_string(i % 100) + ".5},\n");
  }
  put("    \"last\": null\n  },\n  \"history\": [\n");
  for (long i = 0; written < 2 * third; ++i) put("    [" + std::to_string(i) + ", \"ok\", -1e3],\n");
  put("    []\n  ],\n  \"server\": {\n");
  for (long i = 0; written < bytes; ++i) put("    \"setting_" + std::to_string(i) + "\": " + std::to_string(i) + ",\n");
  put("    \"https_enabled\": true, \"https_port\": 9443, \"port\": 9123\n  }\n}\n");
}

// In the child: the resident set around the reads of a tray-mode start, which makes one record
// for the tray and then one for the window; the time is the first read's.
int measure_load() {
  const long base = status_kb("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  const monitor_config::MonitorConfig tray = monitor_config::load_monitor_config();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const monitor_config::MonitorConfig window = monitor_config::load_monitor_config();
  const bool read = tray.health_url == kHealth && tray.health_urls.size() == 3 && window == tray;
  std::printf("%ld %ld %ld %.3f %d\n", base, status_kb("VmHWM:"), status_kb("VmRSS:"), seconds, read ? 1 : 0);
  return 0;
}

bool run_one(int mb) {
  char tmpl[] = "/tmp/kx-cfgbench-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  const fs::path dir = tmpl;
  const fs::path file = dir / "config.json";
  write_config(file, static_cast<std::size_t>(mb) << 20);
  const double file_mb = static_cast<double>(fs::file_size(file)) / (1 << 20);
  ::setenv("KESTRIX_DATA_DIR", dir.c_str(), 1);
  ::unsetenv("KESTRIX_CONFIG_FILE");
  const auto r = platform::run_command({"/proc/self/exe", "--load"}, std::chrono::minutes(5));
  std::error_code ec;
  fs::remove_all(dir, ec);
  long base = 0, peak = 0, settled = 0;
  double seconds = 0;
  int read_ok = 0;
  std::istringstream in(r.out);
  if (r.exit_code != 0 || !(in >> base >> peak >> settled >> seconds >> read_ok)) {
    std::printf("%6.1f MB: the measuring process failed (%d): %s%s\n", file_mb, r.exit_code, r.error.c_str(),
                r.err.c_str());
    return false;
  }
  const double peak_mb = (peak - base) / 1024.0, settled_mb = (settled - base) / 1024.0;
  std::printf("%6.1f MB file: %6.3f s, start %6.1f MB, peak +%7.1f MB (%.2fx the file), after +%6.1f MB, ports %s\n",
              file_mb, seconds, base / 1024.0, peak_mb, peak_mb / file_mb, settled_mb, read_ok ? "read" : "LOST");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--load") == 0) return measure_load();
  std::vector<int> sizes{1, 10, 50};
  if (argc == 3 && std::strcmp(argv[1], "--mb") == 0) sizes = {std::atoi(argv[2])};
  bool ok = true;
  for (int mb : sizes) ok = run_one(mb) && ok;
  return ok ? 0 : 1;
}

// Log reading against the command-line tools an operator would reach for: the first read of a
// 1 GiB log (last 400 lines) beside `tail -n 400`, and the line filter over one 256 KiB read
// beside `tail -n 400 FILE | grep -i WORD`.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/process.hpp"
#include "server_backend/server_backend.hpp"

namespace fs = std::filesystem;

namespace {

// Made by set_up and removed with everything in it at the end of main; the error_code overload
// there keeps a failed removal from throwing.
fs::path g_dir;
fs::path g_log;
std::string g_window_ascii;    // one 256 KiB read of the log
std::string g_window_mixed;    // the same with non-ASCII lines mixed in
std::string g_window_unicode;  // every line holds non-ASCII text

// Builds just over 1 MiB of timestamped lines: the loop stops at the first line that takes the
// size to 1 << 20 or beyond. With mixed, every fourth line (i % 4 == 3) is non-ASCII, e.g. i = 7
// picks unicode[7 % 3] = unicode[1]. With all_unicode, every line is. The seconds field is 10 + i
// % 50, so it is always two digits.
std::string log_block(bool mixed, bool all_unicode = false) {
  static const char* const messages[] = {
      "INFO  http: GET /api/performance/status 200 in 3ms",     "DEBUG cache: refreshed 42 entries from store",
      "WARN  db: slow query took 812ms (threshold 500ms)",      "INFO  sync: peer 10.0.0.7 connected",
      "ERROR upstream: connection timeout after 30s, retrying", "INFO  scheduler: job nightly-backup queued",
  };
  static const char* const unicode[] = {
      "INFO  Benutzer Jürgen Groß hat sich angemeldet",
      "WARN  İstanbul düğümü yanıt vermiyor",
      "INFO  Σύνδεση ΟΔΟΣ επιτυχής",
  };
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i) {
    // The nested conditional checks all_unicode first, so mixed matters only when all_unicode is
    // false.
    const char* m = all_unicode ? unicode[i % 3] : (mixed && i % 4 == 3) ? unicode[i % 3] : messages[i % 6];
    block += "2024-05-01 12:00:" + std::to_string(10 + i % 50) + " " + m + " #" + std::to_string(i) + "\n";
  }
  return block;
}

// Returns false if the directory cannot be made or the 1 GiB write fails; main then prints an
// error and exits before registering anything.
bool set_up() {
  std::string tmpl = (fs::temp_directory_path() / "kx-logs-bench-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX inside tmpl's own buffer, so tmpl then names the new
  // directory.
  if (!::mkdtemp(tmpl.data())) return false;
  g_dir = tmpl;
  g_log = g_dir / "kestrix.log";
  const std::string block = log_block(false);
  std::ofstream out(g_log, std::ios::binary);
  // Whole blocks are written until at least 1 << 30 bytes are out, so the file ends on a line
  // boundary and may be slightly over 1 GiB.
  for (std::uint64_t written = 0; written < (1ull << 30); written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  out.close();
  // A failed close sets the stream's failbit, so this also catches a write that only fails when it
  // is flushed.
  if (!out) return false;
  // Any non-zero offset asks for everything after it, bounded to one read.
  g_window_ascii = server_backend::tail_file(g_log, 400, 1).text;
  const std::string mixed = log_block(true);
  // Taken straight from the end of the block, so this window may begin in the middle of a line.
  g_window_mixed = mixed.substr(mixed.size() - server_backend::detail::TAIL_MAX_BYTES);
  const std::string unicode = log_block(false, true);
  // Passed once through the filter with its default arguments before use as a benchmark input.
  g_window_unicode = server_backend::filter_log_lines(
      unicode.substr(unicode.size() - server_backend::detail::TAIL_MAX_BYTES));
  // If there is no newline, npos + 1 wraps to 0 and nothing is erased.
  g_window_unicode.erase(0, g_window_unicode.find('\n') + 1);  // from a whole line on
  return true;
}

// Offset 0 means the whole 400-line tail is computed again on every iteration.
void BM_tail_file_first_read_1GiB(benchmark::State& state) {
  for (auto _ : state) {
    auto r = server_backend::tail_file(g_log, 400, 0);
    benchmark::DoNotOptimize(r);
  }
}

// Registered with UseRealTime, because the work happens in a child process that the benchmark
// thread's CPU time does not include.
void BM_coreutils_tail_n400_1GiB(benchmark::State& state) {
  for (auto _ : state) {
    auto r = platform::run_command({"tail", "-n", "400", g_log.string()}, std::chrono::seconds(30));
    benchmark::DoNotOptimize(r);
  }
}

void BM_tail_file_then_filter_1GiB(benchmark::State& state) {
  for (auto _ : state) {
    auto r = server_backend::tail_file(g_log, 400, 0);
    auto f = server_backend::filter_log_lines(r.text, "WARN", "slow");
    benchmark::DoNotOptimize(f);
  }
}

void BM_coreutils_tail_n400_grep_i_1GiB(benchmark::State& state) {
  for (auto _ : state) {
    // The log path and the word reach the script as $1 and $2, with "sh" as $0, so neither is
    // spliced into the command text.
    auto r = platform::run_command({"sh", "-c", "tail -n 400 \"$1\" | grep -i \"$2\"", "sh", g_log.string(), "slow"},
                                   std::chrono::seconds(30));
    benchmark::DoNotOptimize(r);
  }
}

// text points at one of the global windows, which stay alive for the whole run; bytes processed
// gives a throughput per window.
void BM_filter_256KiB(benchmark::State& state, const std::string* text, const char* level, const char* search) {
  for (auto _ : state) {
    auto f = server_backend::filter_log_lines(*text, level, search);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // set_up runs before any benchmark is registered, so every invocation writes the 1 GiB log
  // first, even one that runs no benchmarks.
  if (!set_up()) {
    std::fprintf(stderr, "logs_bench: could not create the 1 GiB log in %s\n", fs::temp_directory_path().c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("tail_file first read, 400 lines of 1 GiB", BM_tail_file_first_read_1GiB)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("tail -n 400, 1 GiB", BM_coreutils_tail_n400_1GiB)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("tail_file + filter_log_lines WARN/slow, 1 GiB", BM_tail_file_then_filter_1GiB)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("tail -n 400 | grep -i slow, 1 GiB", BM_coreutils_tail_n400_grep_i_1GiB)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("filter_log_lines 256 KiB ASCII, no filter", BM_filter_256KiB, &g_window_ascii, "", "")
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("filter_log_lines 256 KiB ASCII, WARN + slow", BM_filter_256KiB, &g_window_ascii, "WARN",
                               "slow")
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("filter_log_lines 256 KiB mixed Unicode, WARN + slow", BM_filter_256KiB, &g_window_mixed,
                               "WARN", "slow")
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("filter_log_lines 256 KiB mixed Unicode, search only", BM_filter_256KiB, &g_window_mixed,
                               "", "groß")
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("filter_log_lines 256 KiB all non-ASCII, WARN + slow", BM_filter_256KiB,
                               &g_window_unicode, "WARN", "slow")
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("filter_log_lines 256 KiB all non-ASCII, search only", BM_filter_256KiB,
                               &g_window_unicode, "", "connected")
      ->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}

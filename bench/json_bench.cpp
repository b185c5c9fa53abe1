// Reading JSON objects with many members (a config.json or an API reply of that size): the
// repeated-name rule must keep the read linear in the number of members.
//
//   json_bench                     the in-process benchmarks below.
//   json_bench --write N FILE      writes the document of N members the benchmarks read.
//   json_bench --read FILE R       reads FILE's bytes and parses them R times, as
//                                  python3 -c 'import json, sys; b = open(sys.argv[1], "rb").read()
//                                  for _ in range(int(sys.argv[2])): json.loads(b)' FILE R
//                                  does, so the two whole processes can be timed side by side.
//                                  Goal: at most half of Python's time for 100,000 members.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "common/file_io.hpp"
#include "common/json.hpp"

namespace {

std::string object_of(int members) {
  std::string s = "{";
  for (int i = 0; i < members; ++i) {
    if (i) s += ",";
    s += "\"member_" + std::to_string(i) + "\": " + std::to_string(i);
  }
  return s + "}";
}

void BM_parse_object(benchmark::State& state) {
  const std::string doc = object_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = json::parse(doc);
    if (!r.ok || r.value.members().size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("bad parse");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_parse_object)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

int write_document(int members, const char* path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << object_of(members);
  return out.good() ? 0 : 1;
}

int read_document(const char* path, int rounds) {
  const auto bytes = file_io::read_file(path);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  std::size_t members = 0;
  for (int i = 0; i < rounds; ++i) {
    const json::ParseResult r = json::parse_bytes(*bytes);
    if (!r.ok) {
      std::fprintf(stderr, "%s: %s\n", path, r.error.c_str());
      return 1;
    }
    members = r.value.members().size();
  }
  std::printf("%zu members, %d reads\n", members, rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--write") == 0) return write_document(std::atoi(argv[2]), argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--read") == 0) return read_document(argv[2], std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

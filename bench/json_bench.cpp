// Reading JSON objects with many members (a config.json or an API reply of that size): the
// repeated-name rule must keep the read linear in the number of members.

#include <string>

#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();

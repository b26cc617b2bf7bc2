// Parsing "Range" fields: a typical single range, and a long field of many small ranges.
#include <benchmark/benchmark.h>

#include <string>

#include "files/byte_ranges.h"

namespace {
void BM_SingleRange(benchmark::State& state) {
  for (auto _ : state) {
    RangeRequest r = parseByteRanges("bytes=1048576-2097151", int64_t{1} << 30);
    benchmark::DoNotOptimize(r.ranges.data());
  }
}
BENCHMARK(BM_SingleRange);

void BM_ManyRanges(benchmark::State& state) {
  std::string field = "bytes=";
  for (int i = 0; i < state.range(0); ++i) {
    field += std::to_string(i * 100) + "-" + std::to_string(i * 100 + 49) + ", ";
  }
  for (auto _ : state) {
    RangeRequest r = parseByteRanges(field, int64_t{1} << 30);
    benchmark::DoNotOptimize(r.ranges.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(field.size()));
}
BENCHMARK(BM_ManyRanges)->Arg(1000);
}  // namespace

// Cost of the per-request media-type work: a table lookup, and sniffing when it finds nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "files/media_sniff.h"
#include "files/media_types.h"

namespace {
void lookupBuiltIn(benchmark::State& state) {
  mediaTypeOf(".html");  // the table is built outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(mediaTypeOf(".html"));
}
BENCHMARK(lookupBuiltIn);

void lookupByLowerCase(benchmark::State& state) {
  mediaTypeOf(".html");
  for (auto _ : state) benchmark::DoNotOptimize(mediaTypeOf(".HTML"));
}
BENCHMARK(lookupByLowerCase);

void lookupMissing(benchmark::State& state) {
  mediaTypeOf(".html");
  for (auto _ : state) benchmark::DoNotOptimize(mediaTypeOf(".no-such-extension"));
}
BENCHMARK(lookupMissing);

// Plain text runs through every signature and then scans all 512 bytes: the slowest path.
void sniffText(benchmark::State& state) {
  std::string data(512, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(sniffMediaType(data));
}
BENCHMARK(sniffText);

void sniffGzip(benchmark::State& state) {
  std::string data = "\x1F\x8B\x08";
  data.resize(512, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(sniffMediaType(data));
}
BENCHMARK(sniffGzip);
}  // namespace

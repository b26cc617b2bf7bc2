// Building the listing page of a directory of 10,000 entries, and sorting them first.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/directory.h"
#include "files/directory_listing.h"

namespace {
std::vector<ListingEntry> makeEntries(int n) {
  std::vector<ListingEntry> entries;
  entries.reserve(n);
  for (int i = 0; i < n; ++i) {
    // A mix of plain names, names that need escaping and directories.
    std::string name = "Fedora-Server-" + std::to_string(i * 7919 % n);
    if (i % 5 == 0) name += " copy & 'x'";
    if (i % 11 == 0) name += ":v";
    entries.push_back({std::move(name), i % 3 == 0});
  }
  return entries;
}

void BM_ListingPage(benchmark::State& state) {
  std::vector<ListingEntry> entries = makeEntries(static_cast<int>(state.range(0)));
  sortByName(entries);
  for (auto _ : state) {
    std::string page = listingPage(entries);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListingPage)->Arg(10000);

void BM_SortEntries(benchmark::State& state) {
  const std::vector<ListingEntry> entries = makeEntries(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<ListingEntry> copy = entries;
    sortByName(copy);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_SortEntries)->Arg(10000);
}  // namespace

/*
 * Files each finished request in its loop's tallies and sums all loops on demand, without locks,
 * so a total is no exact snapshot.
 */
#include "http/front/front_counts.h"

#include <algorithm>

void LoopCounts::requestEnded(uint8_t routeTag, int status, uint8_t mark,
                              std::chrono::nanoseconds elapsed) {
  const size_t route = routeTag < kRouteTags ? routeTag : 0;
  // statusClass(0) would return 0, the 2xx class, so an undecided answer must be skipped.
  if (status != 0) requests[route][statusClass(status)].add(1);
  if (mark != 0 && mark < kMarks) marks[mark].add(1);
  if (elapsed.count() >= 0) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Index of the first bound not below the time: 0.0003 s gives 2 (0.0005), and anything above
    // 10 s gives 16, the extra bucket.
    const auto bucket = static_cast<size_t>(
        std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), seconds) -
        kDurationBounds.begin());
    durations[route][bucket].add(1);
    durationNs[route].add(static_cast<uint64_t>(elapsed.count()));
  }
  // Counted even without a status or time, since total() derives requests in progress from begun
  // minus ended.
  ended.add(1);
}

FrontCounts::FrontCounts(size_t loops) : loops_(new LoopCounts[loops]), loopCount_(loops) {}

FrontTotals FrontCounts::total() const {
  FrontTotals t;
  for (size_t i = 0; i < loopCount_; ++i) {
    const LoopCounts& c = loops_[i];
    for (size_t r = 0; r < kRouteTags; ++r) {
      for (size_t k = 0; k < kStatusClasses; ++k) t.requests[r][k] += c.requests[r][k].get();
      for (size_t b = 0; b < kDurationBuckets; ++b) t.durations[r][b] += c.durations[r][b].get();
      t.bodyBytes[r] += c.bodyBytes[r].get();
      t.durationNs[r] += c.durationNs[r].get();
    }
    for (size_t m = 0; m < kMarks; ++m) t.marks[m] += c.marks[m].get();
    // Read apart from each other, the two may disagree for a moment: never below zero.
    const uint64_t ended = c.ended.get();
    const uint64_t begun = c.begun.get();
    // With begun 7 and ended 8, plain unsigned subtraction would wrap to a huge number.
    t.inProgress += begun > ended ? begun - ended : 0;
  }
  t.handOvers = handOvers_.load(std::memory_order_relaxed);
  t.acceptRetries = acceptRetries_.get();
  return t;
}

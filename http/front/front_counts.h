// What a front has served, counted only when asked for (FrontOptions::counting): requests by
// route tag and status class, body bytes by route tag, answers by mark, time to answer, and
// requests in progress. Each event loop keeps counts of its own, written by the loop's runner
// alone (a load and a store each, no locked instruction, no shared cache line); they are summed
// when read.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

struct sockaddr;

// Route tags counted apart (Answer::routeTag); a larger tag counts as 0.
inline constexpr size_t kRouteTags = 4;
// 2xx, 3xx, 4xx, 5xx.
inline constexpr size_t kStatusClasses = 4;
// Marks counted (Answer::mark); 0 and larger ones are not.
inline constexpr size_t kMarks = 7;
// Upper bounds of the time-to-answer buckets, in seconds: a boot answer takes tens of
// microseconds, and Pixiecore gives up after 5 s.
inline constexpr std::array<double, 16> kDurationBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
// One more bucket for the times above the last bound.
inline constexpr size_t kDurationBuckets = kDurationBounds.size() + 1;

// A number that only rises, with one writer at a time.
class Tally {
 public:
  void add(uint64_t n) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Index of the status class of a final status code (200 to 599).
inline size_t statusClass(int status) {
  if (status < 300) return 0;
  if (status >= 500) return 3;
  return static_cast<size_t>(status / 100 - 2);
}

// A request's end as a watcher beside the counts sees it (install tracking). The views hold
// only during the call.
struct EndedRequest {
  std::string_view path;  // percent-decoded, as sent
  const sockaddr* peer;   // null: not an IP client
  int status;             // 0: no answer was decided
  uint8_t mark;
  uint64_t bodyBytes;
};

// Told of every request a loop ends, on the loop's runner (one thread at a time).
class RequestWatcher {
 public:
  virtual ~RequestWatcher() = default;
  virtual void requestEnded(const EndedRequest& request) = 0;
};

// One loop's counts; its own cache lines.
struct alignas(64) LoopCounts {
  // A request head has been read (or refused).
  void requestBegun() { begun.add(1); }
  // That request's end, whole or cut short. `status` 0: no answer was decided, so the request is
  // not counted by class. `elapsed` (negative: not timed) goes into the buckets of its route.
  void requestEnded(uint8_t routeTag, int status, uint8_t mark, std::chrono::nanoseconds elapsed);
  void bodySent(uint8_t routeTag, uint64_t bytes) {
    if (bytes) bodyBytes[routeTag < kRouteTags ? routeTag : 0].add(bytes);
  }

  Tally requests[kRouteTags][kStatusClasses];
  Tally bodyBytes[kRouteTags];
  Tally marks[kMarks];
  Tally durations[kRouteTags][kDurationBuckets];  // per bucket, not cumulative
  Tally durationNs[kRouteTags];
  Tally begun;
  Tally ended;
  // Set before the loop runs; null: no one watches.
  RequestWatcher* watcher = nullptr;
};

// The counts of all loops summed, and the front's own.
struct FrontTotals {
  uint64_t requests[kRouteTags][kStatusClasses] = {};
  uint64_t bodyBytes[kRouteTags] = {};
  uint64_t marks[kMarks] = {};
  uint64_t durations[kRouteTags][kDurationBuckets] = {};
  uint64_t durationNs[kRouteTags] = {};
  uint64_t inProgress = 0;
  uint64_t handOvers = 0;
  uint64_t acceptRetries = 0;
};

class FrontCounts {
 public:
  explicit FrontCounts(size_t loops);

  LoopCounts& loop(size_t i) { return loops_[i]; }
  // From the watch, or from whichever thread a test's hand-over rule takes a loop on.
  void handOver() { handOvers_.fetch_add(1, std::memory_order_relaxed); }
  // From the loop that pauses accepting, one at a time (see Acceptor).
  void acceptRetry() { acceptRetries_.add(1); }
  FrontTotals total() const;

 private:
  std::unique_ptr<LoopCounts[]> loops_;
  size_t loopCount_;
  std::atomic<uint64_t> handOvers_{0};
  Tally acceptRetries_;
};

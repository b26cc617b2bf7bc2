// One event loop's record of the requests it ended, for install tracking: a ring of fixed-size
// records that the loop's runner writes and one reader empties. Writing takes no lock and
// allocates nothing; a ring that is full when a request ends drops that request's record and
// counts it as missed (the reader empties the rings several times a second).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "http/front/front_counts.h"
#include "tracking/install_book.h"

// A wall clock in milliseconds since 1970; tests pass one of their own.
using TrackingClock = int64_t (*)();
int64_t wallClockMs();

struct SightingRecord {
  static constexpr size_t kMacRoom = 64;  // longer MAC texts are kept cut to this
  static constexpr size_t kOsRoom = 64;

  int64_t timeMs;
  uint64_t bodyBytes;
  int32_t status;
  PeerAddress address;
  bool hasAddress;
  RequestKind kind;
  bool kickstartNamed;
  InstallStage outcome;
  uint8_t macLength;
  uint8_t osLength;
  char mac[kMacRoom];
  char os[kOsRoom];

  // Views into this record.
  Sighting sighting() const;
};

class LoopRecorder final : public RequestWatcher {
 public:
  // `capacity` is rounded up to a power of two. `offeredOs` (viewed, it must outlive the
  // recorder) is recorded with every boot query.
  LoopRecorder(size_t capacity, TrackingClock clock, std::string_view offeredOs = {});

  // The loop's runner.
  void requestEnded(const EndedRequest& request) override;
  // The one reader: appends the records waiting, oldest first, and frees their room.
  void takeInto(std::vector<SightingRecord>& out);
  uint64_t missed() const { return missed_.get(); }

 private:
  std::unique_ptr<SightingRecord[]> slots_;
  size_t mask_;
  TrackingClock clock_;
  std::string_view offeredOs_;
  alignas(64) std::atomic<uint64_t> written_{0};  // the writer's; the reader loads it
  alignas(64) std::atomic<uint64_t> taken_{0};    // the reader's; the writer loads it
  Tally missed_;
};

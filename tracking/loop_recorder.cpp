/*
 * Turns ended requests into fixed-size records in a ring, and later copies the waiting ones out
 * for merging. The loop's thread advances written_ and the reader advances taken_; both counters
 * only grow, so their difference is the number of records waiting, and the mask picks the slot. A
 * slot is filled before the release store that publishes it.
 */
#include "tracking/loop_recorder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>

#include "boot/boot_handler.h"
#include "boot/install_reports.h"

int64_t wallClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Sighting SightingRecord::sighting() const {
  Sighting s;
  s.timeMs = timeMs;
  s.kind = kind;
  s.mac = std::string_view(mac, macLength);
  s.os = std::string_view(os, osLength);
  if (hasAddress) s.address = address;
  s.status = status;
  s.kickstartNamed = kickstartNamed;
  s.outcome = outcome;
  s.bodyBytes = bodyBytes;
  return s;
}

// Capacity 5 gives 8 slots and mask 7; anything below 2 gives 2 slots.
LoopRecorder::LoopRecorder(size_t capacity, TrackingClock clock, std::string_view offeredOs)
    : slots_(new SightingRecord[std::bit_ceil(std::max<size_t>(capacity, 2))]),
      mask_(std::bit_ceil(std::max<size_t>(capacity, 2)) - 1),
      clock_(clock),
      offeredOs_(offeredOs) {}

namespace {
// The length is returned in one byte, so `room` may be at most 255.
uint8_t copyCut(char* to, size_t room, std::string_view text) {
  const size_t n = std::min(room, text.size());
  if (n) std::memcpy(to, text.data(), n);  // an empty view may hold no pointer
  return static_cast<uint8_t>(n);
}

InstallStage outcomeOfMark(uint8_t mark) {
  switch (mark) {
    case kBootHeld:
    case kReportInstalled:
      return InstallStage::Installed;
    case kBootHeldFailed:
    case kReportFailed:
      return InstallStage::Failed;
    default:
      return InstallStage::None;
  }
}
}  // namespace

void LoopRecorder::requestEnded(const EndedRequest& request) {
  if (request.path.empty()) return;  // refused before a path was read
  const uint64_t at = written_.load(std::memory_order_relaxed);
  // With 8 slots, a difference of 8 exceeds the mask 7: full. The acquire pairs with the release
  // in takeInto(), so a slot is reused only after it was copied out.
  if (at - taken_.load(std::memory_order_acquire) > mask_) {
    missed_.add(1);
    return;
  }
  const RequestSense sense = senseOfPath(request.path);
  SightingRecord& r = slots_[at & mask_];
  r.timeMs = clock_();
  r.bodyBytes = request.bodyBytes;
  r.status = request.status;
  const std::optional<PeerAddress> address = PeerAddress::of(request.peer);
  r.hasAddress = address.has_value();
  // Without an address the slot may keep an older one; hasAddress makes sighting() leave it out.
  if (address) r.address = *address;
  r.kind = sense.kind;
  r.kickstartNamed = request.mark == kBootWithKickstart;
  r.outcome = outcomeOfMark(request.mark);
  r.macLength = copyCut(r.mac, SightingRecord::kMacRoom, sense.mac);
  const bool boot = sense.kind == RequestKind::BootQuery;
  r.osLength = copyCut(r.os, SightingRecord::kOsRoom, boot ? offeredOs_ : sense.os);
  written_.store(at + 1, std::memory_order_release);
}

void LoopRecorder::takeInto(std::vector<SightingRecord>& out) {
  const uint64_t from = taken_.load(std::memory_order_relaxed);
  const uint64_t to = written_.load(std::memory_order_acquire);
  for (uint64_t i = from; i != to; ++i) out.push_back(slots_[i & mask_]);
  taken_.store(to, std::memory_order_release);
}

#include "tracking/install_tracker.h"

#include <algorithm>

InstallTracker::InstallTracker(TrackingClock clock, size_t limit, size_t recorderCapacity)
    : clock_(clock), recorderCapacity_(recorderCapacity), book_(limit) {}

InstallTracker::~InstallTracker() {
  {
    // Without the lock, the notification could fall between the merging thread's test and its
    // wait, and the join would last another period.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (merger_.joinable()) merger_.join();
}

RequestWatcher* InstallTracker::recorderFor(size_t loop) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Asking for loop 3 first also makes 0 to 2. Pointers handed out survive the vector's growth,
  // since it holds unique_ptrs.
  while (recorders_.size() <= loop)
    recorders_.push_back(std::make_unique<LoopRecorder>(recorderCapacity_, clock_, offeredOs_));
  return recorders_[loop].get();
}

void InstallTracker::startMerging(std::chrono::milliseconds period) {
  merger_ = std::thread([this, period] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) mergeLocked();
  });
}

// Records of different loops interleave in time; the book takes them in the order they ended.
void InstallTracker::mergeLocked() {
  scratch_.clear();
  for (auto& r : recorders_) r->takeInto(scratch_);
  std::stable_sort(
      scratch_.begin(), scratch_.end(),
      [](const SightingRecord& a, const SightingRecord& b) { return a.timeMs < b.timeMs; });
  for (const SightingRecord& r : scratch_) book_.apply(r.sighting());
  // A burst's room is given back rather than kept for ever.
  if (scratch_.capacity() > 65536) std::vector<SightingRecord>().swap(scratch_);
}

BookView InstallTracker::view(size_t rows, int64_t quietAfterMs) {
  BookView out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mergeLocked();
    out = book_.view(clock_(), quietAfterMs, rows);
  }
  out.installOnce = static_cast<bool>(readRecord_);
  // Files are read with the lock released: the merging never waits for a disk.
  if (readRecord_) {
    for (MachineView& m : out.machines)
      if (m.mac && (m.stage == InstallStage::Installed || m.stage == InstallStage::Failed))
        readRecord_(m);
  }
  return out;
}

uint64_t InstallTracker::missed() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t n = 0;
  for (auto& r : recorders_) n += r->missed();
  return n;
}

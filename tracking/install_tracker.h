// Install tracking as the service runs it: a recorder per event loop, and the book they are
// merged into when the view is read (and every 100 ms, so the recorders never fill up).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tracking/install_book.h"
#include "tracking/loop_recorder.h"

class InstallTracker {
 public:
  explicit InstallTracker(TrackingClock clock = wallClockMs, size_t limit = kTrackedLimit,
                          size_t recorderCapacity = 8192);
  // Stops the merging thread, if started.
  ~InstallTracker();
  InstallTracker(const InstallTracker&) = delete;
  InstallTracker& operator=(const InstallTracker&) = delete;

  // Before the loops ask for recorders: the OS every boot answer offers, recorded with each
  // boot query so a machine shows it from its first answer on.
  void setOfferedOs(std::string os) { offeredOs_ = std::move(os); }
  // Before serving: fills in what a machine's install record says (MachineView::outcomeMs,
  // outcomeLines, rearmCommand) for every machine shown as installed or failed, read afresh at
  // each view, outside the lock.
  void setRecordReader(std::function<void(MachineView&)> reader) {
    readRecord_ = std::move(reader);
  }
  // The recorder of loop `loop`, made on first asking; asked for before the loops run.
  RequestWatcher* recorderFor(size_t loop);
  // Merges what the loops recorded every `period` on a thread of its own.
  void startMerging(std::chrono::milliseconds period = std::chrono::milliseconds(100));

  // Everything recorded so far, merged.
  BookView view(size_t rows = SIZE_MAX, int64_t quietAfterMs = kQuietAfterMs);
  int64_t now() const { return clock_(); }
  // Requests whose record found its loop's recorder full.
  uint64_t missed();

 private:
  void mergeLocked();

  TrackingClock clock_;
  size_t recorderCapacity_;
  std::string offeredOs_;  // fixed before the loops run: the recorders view it
  std::function<void(MachineView&)> readRecord_;  // fixed before serving
  // Taken by readers and the merging thread only; the loops never wait for it.
  std::mutex mutex_;
  std::vector<std::unique_ptr<LoopRecorder>> recorders_;
  InstallBook book_;
  std::vector<SightingRecord> scratch_;

  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread merger_;
};

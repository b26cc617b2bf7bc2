// What belongs to one event loop rather than to a thread: a loop may be run by another thread
// after a hand-over, and the handler it took over from may still be running on the old one, so
// the objects kept here are used by one thread at a time nearly always, but must stay sound when
// two use them at once. A handler finds its loop's objects through currentLoopLocal().
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "base/scoped_pointer.h"

class LoopLocal {
 public:
  LoopLocal() = default;
  LoopLocal(const LoopLocal&) = delete;
  LoopLocal& operator=(const LoopLocal&) = delete;

  // The loop's object of type T, made on first use with `make()` (returning a
  // std::shared_ptr<T>); it lives as long as the loop.
  template <typename T, typename Make>
  T& get(Make make) {
    static const size_t slot = nextSlot();
    if (void* p = slots_[slot].load(std::memory_order_acquire)) return *static_cast<T*>(p);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!owners_[slot]) {
      std::shared_ptr<T> made = make();
      owners_[slot] = made;
      slots_[slot].store(made.get(), std::memory_order_release);
    }
    return *static_cast<T*>(slots_[slot].load(std::memory_order_relaxed));
  }

 private:
  static constexpr size_t kSlots = 8;
  static size_t nextSlot();

  std::atomic<void*> slots_[kSlots] = {};
  std::mutex mutex_;
  std::shared_ptr<void> owners_[kSlots];
};

// The objects of the loop this thread runs now (or whose handler it runs after the loop was
// taken over); nullptr on a thread that runs no loop.
LoopLocal* currentLoopLocal();

// While it lives, its thread runs the loop that `local` belongs to.
class RunningLoop {
 public:
  explicit RunningLoop(LoopLocal& local);

 private:
  ScopedPointer<LoopLocal> scope_;
};

// Memory blocks of one size that a thread keeps for its next object of that size: an object
// whose class takes its memory here (its own operator new and delete) costs the heap nothing once
// warm. A block may be handed back on another thread than the one that took it (a loop taken
// over by a spare thread): each thread keeps its own spares and touches no one else's.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

template <size_t kSize, size_t kSpares = 64>
class SpareBlocks {
 public:
  static void* take() {
    if (!Pool::gone) {
      std::vector<void*>& blocks = pool.blocks;
      if (!blocks.empty()) {
        void* block = blocks.back();
        blocks.pop_back();
        return block;
      }
    }
    return ::operator new(kSize);
  }

  // Keeps `block` unless the thread holds enough already (then it is freed).
  static void give(void* block) {
    if (Pool::gone || pool.blocks.size() >= kSpares) {
      ::operator delete(block);
      return;
    }
    std::vector<void*>& blocks = pool.blocks;
    if (blocks.capacity() == 0) blocks.reserve(kSpares);
    blocks.push_back(block);
  }

 private:
  struct Pool {
    std::vector<void*> blocks;
    // Past its thread's end nothing is kept (a block freed after the thread's own objects).
    ~Pool() {
      gone = true;
      for (void* block : blocks) ::operator delete(block);
    }
    static inline thread_local bool gone = false;
  };
  static inline thread_local Pool pool;
};

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/spare_buffers.h"
#include "http/protocol/spare_requests.h"

namespace {
// What a thread gets back after handing over `given` buffers of `capacity` bytes each: the
// capacities of its next takes, on a fresh thread so no earlier test's spares count.
std::vector<size_t> keptAfterGiving(size_t given, size_t capacity, bool input) {
  std::vector<size_t> taken;
  std::thread([&] {
    for (size_t i = 0; i < given; ++i) {
      std::string buffer;
      buffer.reserve(capacity);
      input ? giveSpareInput(std::move(buffer)) : giveSpareBuffer(std::move(buffer));
    }
    for (;;) {
      std::string buffer = input ? takeSpareInput() : takeSpareBuffer();
      if (buffer.capacity() <= std::string().capacity()) break;
      EXPECT_TRUE(buffer.empty());
      taken.push_back(buffer.capacity());
    }
  }).join();
  return taken;
}
}  // namespace

TEST(SpareBuffers, KeepWhatABudgetAllowsAndFreeTheRest) {
  struct Case {
    size_t given, capacity;
    bool input;
    size_t kept;
  } cases[] = {
      {100, 4096, false, 64},      // usual answers: as many as the count allows
      {100, 60 * 1024, false, 4},  // answers as large as listings: the bytes' budget ends first
      {3, 100 * 1024, false, 0},   // a large answer's buffer is never kept
      {100, 1024, true, 64},       // usual heads
      {3, 8192, true, 0},          // grown by pipelined heads
      {5, 10, false, 0},           // the short-string area holds nothing worth keeping
  };
  for (const Case& c : cases) {
    const std::vector<size_t> taken = keptAfterGiving(c.given, c.capacity, c.input);
    EXPECT_EQ(taken.size(), c.kept) << c.given << " of " << c.capacity;
    size_t bytes = 0;
    for (size_t capacity : taken) {
      EXPECT_GE(capacity, c.capacity);
      bytes += capacity;
    }
    EXPECT_LE(bytes, c.input ? 128u * 1024 : 256u * 1024);
  }
}

TEST(SpareBuffers, ATakenSpareLeavesRoomForTheNextOne) {
  std::thread([] {
    for (int round = 0; round < 10; ++round) {
      // Four large buffers fill the budget; taking one back makes room for another.
      for (int i = 0; i < 4; ++i) {
        std::string buffer;
        buffer.reserve(60 * 1024);
        giveSpareBuffer(std::move(buffer));
      }
      for (int i = 0; i < 4; ++i) EXPECT_GE(takeSpareBuffer().capacity(), 60u * 1024) << round;
      EXPECT_EQ(takeSpareBuffer().capacity(), std::string().capacity());
    }
  }).join();
}

TEST(SpareRequests, KeepWhatABudgetAllows) {
  struct Case {
    size_t given, targetBytes, kept;
  } cases[] = {
      {100, 200, 64},   // usual heads: as many as the count allows
      {100, 7000, 18},  // large heads: the bytes' budget ends first
      {3, 9000, 0},     // a head past what a usual one needs is never kept
  };
  for (const Case& c : cases) {
    size_t kept = 0, bytes = 0;
    std::thread([&] {
      for (size_t i = 0; i < c.given; ++i) {
        auto req = std::make_unique<Request>();
        req->target.reserve(c.targetBytes);
        giveSpareRequest(std::move(req));
      }
      for (;;) {
        std::unique_ptr<Request> req = takeSpareRequest();
        if (req->heldBytes() == 0) break;  // a new one: no spare left
        EXPECT_TRUE(req->target.empty());
        bytes += req->heldBytes();
        ++kept;
      }
    }).join();
    EXPECT_EQ(kept, c.kept) << c.given << " of " << c.targetBytes;
    EXPECT_LE(bytes, 128u * 1024);
  }
}

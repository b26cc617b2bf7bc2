// The waiting room while handlers block: every held request still reaches its handler, other
// connections are still answered, and the held ones finish once let go.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "support/test_server.h"

namespace {
// Where "/hold" requests wait until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool open = false;

  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++held;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool holdsWithin(int count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return held == count; });
  }
  void openUp() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};
}  // namespace

TEST(WaitingRoom, BlockedHandlersNeverDelayOtherConnections) {
  auto gate = std::make_shared<Gate>();
  TestServer server([gate](Answer& w, const Request& r) {
    if (r.path == "/hold") gate->pass();
    w.write("done\n");
  });
  // Opened on every way out, so the server can stop.
  std::unique_ptr<Gate, void (*)(Gate*)> opener(gate.get(), [](Gate* g) { g->openUp(); });

  // Far more than the threads the room starts at once: the rest come because the room stalls.
  constexpr int kHeld = 24;
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Client>(server.port()));
    held.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(gate->holdsWithin(kHeld, std::chrono::seconds(20)));

  Client fresh(server.port());
  fresh.send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(fresh.readResponse()), "done\n");

  gate->openUp();
  for (auto& client : held) EXPECT_EQ(bodyOf(client->readResponse()), "done\n");
}

// The front's loops while handlers block and clients stall, its watch taking the loops of held
// handlers: the taken loop lives on and serves fresh connections, spares stay within their
// limit, and clients that do not read or do not finish their body wait in their loop without a
// thread. The hand-over's own moments, and the held connection's events kept, are in
// hand_over_moments_test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cmd/startup.h"
#include "http/front/front.h"
#include "http/front/server.h"
#include "support/boot_trees.h"
#include "support/temp_tree.h"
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

// No watch and no rule that takes a loop: a handler keeps its loop's thread however long it runs.
class NoHandOver final : public HandOverRule {
 public:
  bool watchRuns() const override { return false; }
  void handlerStarting(const StartedHandler&) override {}
};

// Every handler hands its loop over as it starts and no watch runs: the threads slow handlers
// borrow are taken at moments the test knows, not when a watch finds a handler slow.
class EveryHandlerWithoutWatch final : public HandOverRule {
 public:
  bool watchRuns() const override { return false; }
  void handlerStarting(const StartedHandler& handler) override { handler.takeLoop(); }
};

const std::string kAsk = "GET /now HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kHold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";

// One loop, so every connection shares the held one's loop.
class HandOverTest : public ::testing::Test {
 protected:
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  TestServer server{[gate = gate](Answer& w, const Request& r) {
                      if (r.path == "/hold") gate->pass();
                      w.write(r.path + "\n");
                    },
                    FrontOptions{.loops = 1, .spares = 32}};
  // Opened on every way out, so the server can stop.
  std::unique_ptr<Gate, void (*)(Gate*)> opener{gate.get(), [](Gate* g) { g->openUp(); }};
};
}  // namespace

// For the service manager's watchdog: the loop taken from a held handler's thread goes on
// beating on a spare thread, and the serving thread waits.
TEST_F(HandOverTest, LoopOfAHeldHandlerStaysAlive) {
  Client held(server.port());
  held.send(kHold);
  ASSERT_TRUE(gate->holdsWithin(1, std::chrono::seconds(10)));
  const std::vector<PulseReading> before = server.front().pulses();
  ASSERT_EQ(before.size(), 2u);  // the serving thread, the one event loop
  // A fresh request is read and answered by the loop's new runner: passes finish.
  Client fresh(server.port());
  fresh.send(kAsk);
  EXPECT_EQ(bodyOf(fresh.readAnswer()), "/now\n");
  std::vector<PulseReading> now = server.front().pulses();
  EXPECT_GT(now[1].passes, before[1].passes);
  EXPECT_TRUE(aliveBetween(before[0], now[0]));
  // And then it waits for events, with the handler still held.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !now[1].waiting && std::chrono::steady_clock::now() < deadline;
       now = server.front().pulses())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(now[1].waiting);
  EXPECT_TRUE(now[0].waiting);
  gate->openUp();
  EXPECT_EQ(bodyOf(held.readAnswer()), "/hold\n");
}

TEST_F(HandOverTest, ManyHeldHandlersEachReachedAndFreshOnesAnswered) {
  constexpr int kHeld = 24;
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Client>(server.port()));
    held.back()->send(kHold);
  }
  ASSERT_TRUE(gate->holdsWithin(kHeld, std::chrono::seconds(20)));
  Client fresh(server.port());
  fresh.send(kAsk);
  EXPECT_EQ(bodyOf(fresh.readAnswer()), "/now\n");
  gate->openUp();
  for (auto& client : held) EXPECT_EQ(bodyOf(client->readAnswer()), "/hold\n");
}

// At the limit of spares a taken loop waits for a held thread to come back, and then serves
// every connection it holds: none is refused or dropped.
TEST(SpareLimit, ATakenLoopWaitsForASpareAndLosesNothing) {
  auto gate = std::make_shared<Gate>();
  TestServer server(
      [gate](Answer& w, const Request& r) {
        if (r.path == "/hold") gate->pass();
        w.write(r.path + "\n");
      },
      FrontOptions{.loops = 1, .spares = 1});
  std::unique_ptr<Gate, void (*)(Gate*)> opener{gate.get(), [](Gate* g) { g->openUp(); }};
  Client first(server.port()), second(server.port());
  first.send(kHold);
  ASSERT_TRUE(gate->holdsWithin(1, std::chrono::seconds(10)));
  // The spare runs the loop and is held in turn; no third thread runs it.
  second.send(kHold);
  ASSERT_TRUE(gate->holdsWithin(2, std::chrono::seconds(10)));
  Client fresh(server.port());
  fresh.send(kAsk);
  EXPECT_LE(server.threadCount(), 3u);  // the loop's first thread, the spare, the watch
  gate->openUp();
  EXPECT_EQ(bodyOf(first.readAnswer()), "/hold\n");
  EXPECT_EQ(bodyOf(second.readAnswer()), "/hold\n");
  EXPECT_EQ(bodyOf(fresh.readAnswer()), "/now\n");
  EXPECT_LE(server.threadCount(), 3u);
}

// One loop and no watch: were a client that does not read, or does not finish its body, to
// hold the loop's thread, no other connection would be answered at all.
TEST(StalledClients, WaitInTheLoopWithoutItsThread) {
  TempTree tree;
  const std::string big = tree.file("big", "");
  ASSERT_EQ(::truncate(big.c_str(), 64 << 20), 0);  // more than a small window ever takes
  TestServer server(
      [big](Answer& w, const Request& r) {
        if (r.path == "/big") {
          int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
          w.header().set("Content-Length", std::to_string(64 << 20));
          w.sendFile(fd, 0, 64 << 20);
          ::close(fd);
          return;
        }
        w.write(r.path + "\n");
      },
      FrontOptions{.loops = 1}, std::make_shared<NoHandOver>());
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<Client>(server.port(), 4096));
    stalled.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // A body declared below the drain allowance that stops after a few bytes: its answer waits
  // for the rest in the loop.
  Client body(server.port());
  body.send("POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  for (int i = 0; i < 3; ++i) {
    Client fresh(server.port());
    fresh.send(kAsk);
    EXPECT_EQ(bodyOf(fresh.readAnswer()), "/now\n");
  }
  EXPECT_EQ(server.threadCount(), 1u);  // the loop's; no watch, no spare
  body.send(std::string(90, 'x') + kAsk);
  EXPECT_EQ(bodyOf(body.readAnswer()), "/now\n");
  EXPECT_EQ(bodyOf(body.readAnswer()), "/now\n");
}

// A listing is made whole before it is sent: clients that never read it hold its bytes in their
// loop, not a thread each, and the threads that slow listings borrow stay within the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Each listing costs the sanitizers seconds: fewer clients, still beyond what the threads allow.
constexpr int kListingClients = 16;
#else
constexpr int kListingClients = 40;
#endif

TEST(StalledClients, ListingNonReadersHoldNoThread) {
  constexpr int kClients = kListingClients;
  constexpr int kLoops = 2;
  BootTrees trees;
  // About 510 bytes of listing an entry: 8.6 MB in all.
  for (int i = 0; i < 17000; ++i)
    trees.tree.file("netinstall/big/" + std::to_string(100000 + i) + std::string(240, 'n'));
  ServiceSettings settings{
      trees.netinstall(), trees.kickstarts(), BootTrees::kBaseUrl, "Fedora-41", 0, std::nullopt};
  auto inner = std::make_shared<Handler>(serviceRoutes(settings, {"Fedora-41"}));
  auto listed = std::make_shared<std::atomic<int>>(0);
  TestServer server(
      [inner, listed](Answer& w, const Request& r) {
        (*inner)(w, r);
        if (r.path == "/netinstall/big/") ++*listed;
      },
      FrontOptions{.loops = kLoops, .counting = true},
      std::make_shared<EveryHandlerWithoutWatch>());

  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kClients; ++i) {
    stalled.push_back(std::make_unique<Client>(server.port(), 4096));
    stalled.back()->send("GET /netinstall/big/ HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
       *listed < kClients && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(*listed, kClients) << "listing handlers still waiting for their clients";
  // Each listing borrowed a thread; the loops and at most the spares' limit run.
  EXPECT_EQ(server.front().counts()->total().handOvers, static_cast<uint64_t>(kClients));
  const auto threadLimit = static_cast<size_t>(kLoops + kSparesPerLoop * kLoops);
  EXPECT_LE(server.threadCount(), threadLimit);

  Client fresh(server.port());
  fresh.send("GET /v1/boot/aa:bb HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(fresh.readAnswer()), BootTrees::bootAnswer());
  EXPECT_LE(server.threadCount(), threadLimit);
  // Each stalled client can still read its whole listing.
  const std::string answer = stalled.front()->readAnswer();
  EXPECT_GT(answer.size(), size_t{8} << 20);
  EXPECT_NE(answer.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - 5), "0\r\n\r\n");
}

// Every handler hands its loop over, as if it had run too long: answers stay whole and in order.
TEST(HandOverEveryHandler, KeepAliveAndPipelinedAnswersInOrder) {
  TestServer server([](Answer& w, const Request& r) { w.write(r.path + "\n"); },
                    FrontOptions{.loops = 2}, std::make_shared<EveryHandlerHandedOver>());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Client>(server.port()));
  for (int round = 0; round < 20; ++round) {
    for (auto& c : clients)
      c->send("GET /a" + std::to_string(round) +
              " HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n"
              "Host: x\r\n\r\n");
    for (auto& c : clients) {
      EXPECT_EQ(bodyOf(c->readAnswer()), "/a" + std::to_string(round) + "\n");
      EXPECT_EQ(bodyOf(c->readAnswer()), "/b\n");
    }
  }
}

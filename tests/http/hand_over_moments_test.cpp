// A real front's hand-over at moments the test chooses: a hand-over rule catches a handler as it
// starts and holds it (at its start, or inside the handler), the test takes the loop or tries to
// after the handler returned, and the held connection's answers and the loop's other connections
// are checked. No watch runs, so no loop changes hands but where the test says.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "http/front/front.h"
#include "http/front/hand_over_rule.h"
#include "support/test_server.h"

namespace {
constexpr auto kLimit = std::chrono::seconds(10);

// Catches the next handler that starts once armed; holds it where the test asked until
// released.
class CatchHandler final : public HandOverRule {
 public:
  enum class HoldAt { Start, Handler };

  bool watchRuns() const override { return false; }
  void handlerStarting(const StartedHandler& handler) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    caught_.emplace(handler);
    if (holdAt_ == HoldAt::Start) hold(lock);
    changed_.notify_all();
  }
  // From the handler: waits there when the caught handler is to be held inside it.
  void holdInHandler() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (caught_ && holdAt_ == HoldAt::Handler) hold(lock);
  }
  void arm(HoldAt at) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    holdAt_ = at;
    released_ = false;
    holding_ = false;
    caught_.reset();
  }
  // The caught handler once it has started and is held where the test asked (or, released
  // already, once it has started).
  std::optional<StartedHandler> caught() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kLimit, [&] { return caught_ && (holding_ || released_); });
    return caught_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void hold(std::unique_lock<std::mutex>& lock) {
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  HoldAt holdAt_ = HoldAt::Start;
  bool holding_ = false;
  bool released_ = false;
  std::optional<StartedHandler> caught_;
};

std::string ask(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// One loop, so the held connection and the others share it; counted, for the hand-overs.
class HandOverMoments : public ::testing::Test {
 protected:
  std::shared_ptr<CatchHandler> rule = std::make_shared<CatchHandler>();
  TestServer server{[rule = rule](Answer& w, const Request& r) {
                      if (r.path == "/hold") rule->holdInHandler();
                      w.write(r.path + "\n");
                    },
                    FrontOptions{.loops = 1, .counting = true}, rule};
  // Released on every way out, so the server can stop.
  std::unique_ptr<CatchHandler, void (*)(CatchHandler*)> releaser{
      rule.get(), [](CatchHandler* c) { c->release(); }};

  uint64_t handOvers() { return server.front().counts()->total().handOvers; }
};

struct Moment {
  const char* name;
  CatchHandler::HoldAt holdAt;
  // The handler returns at once after the takeover, before the loop's next runner has served
  // anything; else once another connection has been answered by that runner.
  bool returnAtOnce;
};

void PrintTo(const Moment& moment, std::ostream* out) {
  *out << moment.name;
}

class TakenWhileHeld : public HandOverMoments, public ::testing::WithParamInterface<Moment> {};

const Moment kMoments[] = {
    {"HeldAtStartReturnsLater", CatchHandler::HoldAt::Start, false},
    {"HeldAtStartReturnsAtOnce", CatchHandler::HoldAt::Start, true},
    {"HeldInHandlerReturnsLater", CatchHandler::HoldAt::Handler, false},
    {"HeldInHandlerReturnsAtOnce", CatchHandler::HoldAt::Handler, true},
};
}  // namespace

// The takeover wins: the loop runs on without the held thread, the held connection's requests
// that came meanwhile are answered after its held one, in order, and the loop keeps both.
TEST_P(TakenWhileHeld, OthersServedAndHeldEventsAppliedInOrder) {
  Client held(server.port()), other(server.port());
  other.send(ask("/first"));
  ASSERT_EQ(bodyOf(other.readAnswer()), "/first\n");

  rule->arm(GetParam().holdAt);
  held.send(ask("/hold"));
  const std::optional<StartedHandler> handler = rule->caught();
  ASSERT_TRUE(handler);
  ASSERT_TRUE(handler->takeLoop());
  EXPECT_FALSE(handler->takeLoop()) << "a loop is taken once";
  EXPECT_EQ(handOvers(), 1u);
  if (GetParam().returnAtOnce) rule->release();

  held.send(ask("/next"));
  held.send(ask("/last"));
  other.send(ask("/other"));
  EXPECT_EQ(bodyOf(other.readAnswer()), "/other\n");
  rule->release();
  EXPECT_EQ(bodyOf(held.readAnswer()), "/hold\n");
  EXPECT_EQ(bodyOf(held.readAnswer()), "/next\n");
  EXPECT_EQ(bodyOf(held.readAnswer()), "/last\n");
  other.send(ask("/again"));
  EXPECT_EQ(bodyOf(other.readAnswer()), "/again\n");
  EXPECT_EQ(server.front().connectionCount(), 2u);
  EXPECT_EQ(handOvers(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Moments, TakenWhileHeld, ::testing::ValuesIn(kMoments),
                         [](const auto& info) { return std::string(info.param.name); });

// The held connection's client goes while its handler is held: the hang-up waits with the
// connection's other events and, once it is given back, the loop frees it, once.
TEST_F(HandOverMoments, ClientGoneWhileHeldIsFreedOnceGivenBack) {
  auto held = std::make_unique<Client>(server.port());
  Client other(server.port());
  other.send(ask("/first"));
  ASSERT_EQ(bodyOf(other.readAnswer()), "/first\n");
  rule->arm(CatchHandler::HoldAt::Start);
  held->send(ask("/hold"));
  const std::optional<StartedHandler> handler = rule->caught();
  ASSERT_TRUE(handler);
  ASSERT_TRUE(handler->takeLoop());
  held.reset();
  other.send(ask("/other"));
  EXPECT_EQ(bodyOf(other.readAnswer()), "/other\n");
  rule->release();
  // Nothing tells the test when the loop has freed it: it waits for that, not for a time.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (server.front().connectionCount() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(server.front().connectionCount(), 1u);
  other.send(ask("/again"));
  EXPECT_EQ(bodyOf(other.readAnswer()), "/again\n");
}

// The handler's return wins: once its answer is out the handler has returned, and taking the
// loop with its stamp fails; no thread is started and the loop's own thread serves on.
TEST_F(HandOverMoments, TakeoverAfterTheHandlerReturnedFails) {
  Client conn(server.port());
  rule->arm(CatchHandler::HoldAt::Start);
  rule->release();  // caught, not held
  conn.send(ask("/a"));
  EXPECT_EQ(bodyOf(conn.readAnswer()), "/a\n");
  const std::optional<StartedHandler> handler = rule->caught();
  ASSERT_TRUE(handler);
  EXPECT_FALSE(handler->takeLoop());
  EXPECT_EQ(handOvers(), 0u);
  EXPECT_EQ(server.threadCount(), 1u);  // the loop's: no watch, no spare
  conn.send(ask("/b"));
  EXPECT_EQ(bodyOf(conn.readAnswer()), "/b\n");
  EXPECT_FALSE(handler->takeLoop()) << "nor once a later handler runs";
  EXPECT_EQ(server.threadCount(), 1u);
}

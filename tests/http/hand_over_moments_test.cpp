// A real front's hand-over at moments the test chooses: a hand-over rule catches a handler as it
// starts and holds it (at its start, or inside the handler), the test takes the loop or tries to
// after the handler returned, and the held connection's answers and the loop's other connections
// are checked. No watch runs, so no loop changes hands but where the test says. Last, one moment
// a front never lets a test choose, driven on a bare event loop: the connection given back
// before any thread runs the loop on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "http/front/event_loop.h"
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

// More plain bytes than an answer's queue and a client's socket buffers take together, so the
// handler that writes them has to wait for its client to read.
constexpr size_t kLarge = 16 << 20;
constexpr size_t kLargePiece = 64 << 10;

char largeByte(size_t at) {
  return static_cast<char>('a' + at * 7 % 26);
}

void writeLarge(Answer& w) {
  w.header().set("Content-Length", std::to_string(kLarge));
  std::string piece(kLargePiece, '\0');
  for (size_t at = 0; at < kLarge; at += kLargePiece) {
    for (size_t i = 0; i < kLargePiece; ++i) piece[i] = largeByte(at + i);
    if (w.write(piece).err) return;
  }
}

std::string ask(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// One loop, so the held connection and the others share it; counted, for the hand-overs.
class HandOverMoments : public ::testing::Test {
 protected:
  std::shared_ptr<CatchHandler> rule = std::make_shared<CatchHandler>();
  TestServer server{[rule = rule](Answer& w, const Request& r) {
                      if (r.path == "/hold") rule->holdInHandler();
                      if (r.path == "/large") return writeLarge(w);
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

// A handler that writes more than its queue takes waits for its client on its own thread: the
// loop taken from it serves the other connection meanwhile, and the large answer arrives whole
// and in order once its client reads, on a connection that is kept.
TEST_F(HandOverMoments, LargeWriteWaitsOnTheHeldThreadWhileOthersAreServed) {
  Client large(server.port(), 4096), other(server.port());
  rule->arm(CatchHandler::HoldAt::Start);
  large.send(ask("/large"));
  const std::optional<StartedHandler> handler = rule->caught();
  ASSERT_TRUE(handler);
  ASSERT_TRUE(handler->takeLoop());
  rule->release();  // the handler writes on; its client reads nothing yet

  other.send(ask("/other"));
  EXPECT_EQ(bodyOf(other.readAnswer()), "/other\n");

  const std::string body = bodyOf(large.readAnswer());
  ASSERT_EQ(body.size(), kLarge);
  size_t wrong = 0;
  while (wrong < kLarge && body[wrong] == largeByte(wrong)) ++wrong;
  EXPECT_EQ(wrong, kLarge) << "the first wrong byte";
  large.send(ask("/again"));
  EXPECT_EQ(bodyOf(large.readAnswer()), "/again\n");
  EXPECT_EQ(server.front().connectionCount(), 2u);
  EXPECT_EQ(handOvers(), 1u);
}

namespace {
// A connection admitted straight into a bare loop, and its client's end.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    server = fds[0];
    client = fds[1];
    ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() { ::close(client); }  // the loop closes the server's end
  void ask(const std::string& path) const {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(client, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
  }
  // The body of the next answer, which the handler below keeps short and framed by length.
  std::string body() {
    for (;;) {
      const size_t head = pending.find("\r\n\r\n");
      const size_t field = pending.find("Content-Length: ");
      if (head != std::string::npos && field != std::string::npos) {
        const size_t length = std::stoul(pending.substr(field + 16));
        if (pending.size() >= head + 4 + length) {
          std::string got = pending.substr(head + 4, length);
          pending.erase(0, head + 4 + length);
          return got;
        }
      }
      char buf[4096];
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return "(connection ended)";
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  int server = -1;
  int client = -1;
  std::string pending;
};
}  // namespace

// Admitting links a connection into its loop's list from the admitting thread while the loop's
// runner, a spare here, unlinks one whose client has gone: both under the loop's mutex, so the
// list and the count stay whole (the thread sanitizer sees the rest), and the admitted
// connections are served.
TEST_F(HandOverMoments, AdmittedFromAnotherThreadWhileTheRunnerDeletes) {
  Client held(server.port());
  std::vector<std::unique_ptr<Client>> leaving;
  for (int i = 0; i < 4; ++i) {
    leaving.push_back(std::make_unique<Client>(server.port()));
    leaving.back()->send(ask("/hello"));
    ASSERT_EQ(bodyOf(leaving.back()->readAnswer()), "/hello\n");
  }
  rule->arm(CatchHandler::HoldAt::Start);
  held.send(ask("/hold"));
  const std::optional<StartedHandler> handler = rule->caught();
  ASSERT_TRUE(handler);
  ASSERT_TRUE(handler->takeLoop());

  std::vector<std::unique_ptr<SocketPair>> admitted;
  for (auto& client : leaving) {
    client.reset();  // the spare runner deletes its connection...
    admitted.push_back(std::make_unique<SocketPair>());
    server.front().admit(admitted.back()->server, nullptr, 0);  // ...as this thread links one in
  }
  for (auto& pair : admitted) {
    pair->ask("/admitted");
    EXPECT_EQ(pair->body(), "/admitted\n");
  }
  rule->release();
  EXPECT_EQ(bodyOf(held.readAnswer()), "/hold\n");
  // The deletions are told to no one: the test waits for the count, not for a time.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (server.front().connectionCount() > 1 + admitted.size() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(server.front().connectionCount(), 1 + admitted.size());
}

// The handler returns right after the takeover and gives its connection back before any thread
// runs the loop on (a front starts the next runner as it takes the loop, so only a bare loop
// shows this order): the next runner finds it returned, with the request that came meanwhile,
// and returns nothing once the loop closes untaken.
TEST(HandOverBareLoop, GivenBackBeforeTheNextRunnerStarts) {
  std::latch entered(1), release(1);
  Handler root = [&](Answer& answer, const Request& request) {
    if (request.path == "/hold") {
      entered.count_down();
      release.wait();
    }
    answer.write(request.path + "\n");
  };
  std::unique_ptr<EventLoop> loop;
  ASSERT_FALSE(EventLoop::open(nullptr, &root, loop));
  SocketPair held, other;
  loop->admit(held.server, nullptr, 0);
  loop->admit(other.server, nullptr, 0);

  held.ask("/hold");
  std::thread first([&] {
    Connection* givenBack = loop->run();
    EXPECT_NE(givenBack, nullptr);
    if (givenBack) loop->giveBack(givenBack);
  });
  entered.wait();
  ASSERT_TRUE(loop->takeOver(loop->handlerStamp()));
  release.count_down();
  first.join();
  // No runner now: these wait in the set.
  held.ask("/next");
  other.ask("/other");
  std::thread second([&] { EXPECT_EQ(loop->run(), nullptr); });
  EXPECT_EQ(other.body(), "/other\n");
  EXPECT_EQ(held.body(), "/hold\n");
  EXPECT_EQ(held.body(), "/next\n");
  EXPECT_EQ(loop->connectionCount(), 2u);
  loop->close();
  second.join();
}

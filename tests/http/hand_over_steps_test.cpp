// The hand-over driven step by step, without a front or a watch: a handler held on a latch, the
// loop taken from its thread at a chosen moment and run on by another, then the held connection
// given back. Each order of the handler's return and the takeover is forced by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "http/front/event_loop.h"

namespace {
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
  // The body of the next answer, which the handlers below keep short and framed by length.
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

// The takeover wins: the held thread's handler returns into a loop that is no longer its own.
TEST(HandOverSteps, TakenLoopServesOthersAndAppliesTheHeldEventsInOrder) {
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
  Connection* givenBack = nullptr;
  std::thread first([&] {
    givenBack = loop->run();
    if (givenBack) loop->giveBack(givenBack);
  });
  entered.wait();
  const uint64_t stamp = loop->handlerStamp();
  ASSERT_NE(stamp, 0u);
  ASSERT_TRUE(loop->takeOver(stamp));
  EXPECT_FALSE(loop->takeOver(stamp)) << "a loop is taken once";
  std::thread second([&] { loop->run(); });

  // Its next requests arrive while the handler is held; another connection is answered now.
  held.ask("/next");
  held.ask("/last");
  other.ask("/other");
  EXPECT_EQ(other.body(), "/other\n");
  release.count_down();
  first.join();
  EXPECT_NE(givenBack, nullptr);
  EXPECT_EQ(held.body(), "/hold\n");
  EXPECT_EQ(held.body(), "/next\n");
  EXPECT_EQ(held.body(), "/last\n");
  other.ask("/again");
  EXPECT_EQ(other.body(), "/again\n");
  EXPECT_EQ(loop->connectionCount(), 2u);
  loop->close();
  second.join();
}

// The handler's return wins: a takeover with its stamp afterwards fails, and the same thread
// runs the loop on.
TEST(HandOverSteps, TakeoverAfterTheHandlerReturnedFails) {
  std::atomic<uint64_t> seen{0};
  std::unique_ptr<EventLoop> loop;
  Handler root = [&](Answer& answer, const Request& request) {
    seen = loop->handlerStamp();
    answer.write(request.path + "\n");
  };
  ASSERT_FALSE(EventLoop::open(nullptr, &root, loop));
  SocketPair conn;
  loop->admit(conn.server, nullptr, 0);
  std::thread runner([&] { EXPECT_EQ(loop->run(), nullptr); });
  conn.ask("/a");
  EXPECT_EQ(conn.body(), "/a\n");
  ASSERT_NE(seen.load(), 0u);
  EXPECT_FALSE(loop->takeOver(seen.load()));
  conn.ask("/b");
  EXPECT_EQ(conn.body(), "/b\n");
  EXPECT_NE(seen.load(), 0u);
  EXPECT_FALSE(loop->takeOver(seen.load())) << "nor with the stamp of a later handler";
  loop->close();
  runner.join();
}

// The handler returns right after the takeover and gives its connection back before any thread
// runs the loop on: the next runner finds it returned, with the request that came meanwhile.
TEST(HandOverSteps, GivenBackBeforeTheNextRunnerStarts) {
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
  std::thread second([&] { loop->run(); });
  EXPECT_EQ(other.body(), "/other\n");
  EXPECT_EQ(held.body(), "/hold\n");
  EXPECT_EQ(held.body(), "/next\n");
  EXPECT_EQ(loop->connectionCount(), 2u);
  loop->close();
  second.join();
}

// The HTTP front over real sockets: early error answers, persistence rules, body draining,
// framing, and recovery from failing handlers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "http/front/hand_over_rule.h"
#include "http/front/server.h"
#include "support/common_answers.h"
#include "support/front_pair.h"
#include "support/front_seam.h"
#include "support/test_server.h"

namespace {

void testHandler(Answer& w, const Request& r) {
  if (r.path == "/hello") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write("hello\n");
  } else if (r.path == "/big") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write(std::string(3000, 'a'));
    w.write(std::string(2000, 'b'));
  } else if (r.path == "/short") {
    w.header().set("Content-Length", "10");
    w.write("12345");
  } else if (r.path == "/panic") {
    throw std::runtime_error("boom");
  } else if (r.path == "/show") {
    // What a request carries, for checking that nothing of one shows in the next.
    w.write(r.method + "|" + r.target + "|" + r.sentPath + "|" + r.query + "|" + r.host + "|" +
            std::to_string(r.versionMajor) + "." + std::to_string(r.versionMinor) + "|" +
            std::to_string(r.contentLength) + "|" + std::to_string(r.chunked) +
            std::to_string(r.ambiguousFraming) + "|" + std::to_string(r.header.count("X-F")) + "|" +
            std::string(r.header.get("Expect")) + std::string(r.header.get("Connection")) + "\n");
  } else if (r.path == "/echo-method") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write(r.method + " " + r.path + " " + r.query + "\n");
  } else {
    answerNotFound(w);
  }
}

class FrontTest : public ::testing::Test {
 protected:
  TestServer server{testHandler};
  int port() const { return server.port(); }
};

// The answers of /hello, as maskDate leaves them.
const std::string kHello =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
    "Content-Length: 6\r\n\r\nhello\n";
const std::string kHelloThenClose =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
    "Content-Length: 6\r\nConnection: close\r\n\r\nhello\n";
const std::string kHello10 =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
    "Content-Length: 6\r\n\r\nhello\n";

TEST_F(FrontTest, EarlyErrorAnswersByteForByte) {
  const std::string plain400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  auto reason400 = [](const std::string& text) {
    return "HTTP/1.1 400 Bad Request: " + text +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
           "400 Bad Request: " +
           text;
  };
  const std::string answer505 =
      "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "505 HTTP Version Not Supported: unsupported protocol version";
  const std::string answer501 =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\nUnsupported transfer encoding";
  struct Case {
    const char* request;
    std::string answer;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\n\r\n", reason400("missing required Host header")},
      {"GET /hello HTTP/1.1\r\nHost: a b\r\n\r\n", reason400("malformed Host header")},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nBad Name: x\r\n\r\n", reason400("invalid header name")},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", plain400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX: a\x7fz\r\n\r\n", plain400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\n: empty\r\n\r\n", plain400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", plain400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", plain400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       plain400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", plain400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", plain400},
      {"GET /hello\r\n\r\n", plain400},
      {"GET  /hello HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"G(T /hello HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"GET hello HTTP/1.1\r\nHost: x\r\n\r\n", plain400},
      {"GET /hello HTTP/10.0\r\n\r\n", plain400},
      {"GET /hello HTTP/1\r\n\r\n", plain400},
      {"GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", answer505},
      {"GET /hello HTTP/0.9\r\n\r\n", answer505},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", answer501},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       answer501},
      {"GET /hello HTTP/1.1\r\nHost: x\r\n", plain400},  // closed in the middle
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(port(), c.request), c.answer) << c.request;
  }
  // Nothing sent at all: closed without a word.
  EXPECT_EQ(exchange(port(), ""), "");
}

TEST_F(FrontTest, HeaderSectionOverTheLimitGets431ThenHalfClose) {
  Client c(port());
  std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1052672, 'a');
  c.send(request);
  EXPECT_EQ(c.readUntilClose(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST_F(FrontTest, VersionsAndTransferEncodingOfOldClients) {
  EXPECT_EQ(maskDate(exchange(port(), "GET /hello HTTP/1.2\r\nHost: x\r\n\r\n")), kHello);
  // HTTP/1.0 needs no Host and ignores Transfer-Encoding.
  EXPECT_EQ(maskDate(exchange(port(), "GET /hello HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n")),
            kHello10);
}

// A body framed two ways, or framed by a field HTTP/1.0 does not know, is read as the front
// reads it, answered, and ends the connection: a proxy in front may have framed it otherwise.
TEST_F(FrontTest, AmbiguouslyFramedRequestsCloseAfterTheAnswer) {
  const std::string next = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(maskDate(exchange(port(),
                              "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n" +
                                  next)),
            kHelloThenClose);
  EXPECT_EQ(maskDate(exchange(port(),
                              "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\n"
                              "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc" +
                                  next)),
            kHello10);
}

TEST_F(FrontTest, Http2PrefaceIsRefused) {
  EXPECT_EQ(maskDate(exchange(port(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: X\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST_F(FrontTest, NotFoundKeepsTheConnection) {
  Client c(port());
  c.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(c.readAnswer()), kNotFound);
  c.send("GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(maskDate(c.readAnswer()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 19\r\n"
            "Connection: close\r\n\r\n404 page not found\n");
  EXPECT_TRUE(c.closedWithin(std::chrono::seconds(2)));
}

TEST_F(FrontTest, LargeBodyIsChunkedForHttp11) {
  Client c(port());
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // A write larger than the empty 2,048-byte buffer goes out as its own chunk; the rest is
  // buffered until the handler returns.
  std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
      "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
      std::string(3000, 'a') + "\r\n7d0\r\n" + std::string(2000, 'b') + "\r\n0\r\n\r\n";
  EXPECT_EQ(maskDate(c.readAnswer()), expected);
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readAnswer()), "hello\n");
}

TEST_F(FrontTest, HeadCarriesTheLengthWithoutBody) {
  Client c(port());
  c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(c.readAnswer(true)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
            "Content-Length: 6\r\n\r\n");
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readAnswer()), "hello\n");
}

TEST_F(FrontTest, ShortBodyClosesTheConnection) {
  Client c(port());
  c.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(c.readUntilClose()),
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: X\r\n\r\n12345");
}

TEST_F(FrontTest, ExpectationHandling) {
  EXPECT_EQ(maskDate(exchange(port(), "GET /hello HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n")),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: X\r\n"
            "Content-Length: 0\r\n\r\n");
  // 100-continue with a body: no interim answer, and the connection closes after the answer.
  Client c(port());
  c.send("POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(maskDate(c.readAnswer()), kHelloThenClose);
  c.send("abcde");
  EXPECT_TRUE(c.closedWithin(std::chrono::seconds(2)));
}

TEST_F(FrontTest, AnswersThatCloseDoNotWaitForAnUnsentBody) {
  // The client declares a body and sends none; the answer still ends the connection at once.
  for (const char* request :
       {"POST /hello HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1000\r\n\r\n",
        "GET * HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
        "POST /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 9\r\n\r\n"}) {
    Client c(port());
    c.send(request);
    c.readAnswer();
    EXPECT_TRUE(c.closedWithin(std::chrono::seconds(2))) << request;
  }
  // "close" in any of several Connection fields counts.
  Client c(port());
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nConnection: close\r\n\r\n");
  EXPECT_NE(c.readAnswer().find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c.closedWithin(std::chrono::seconds(2)));
}

TEST_F(FrontTest, KeepAliveIsNotPromisedWhenTheConnectionCloses) {
  // The body ends early, so the connection cannot carry another request.
  Client c(port());
  c.send("POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 100\r\n\r\n" +
         std::string(50, 'x'));
  c.shutdownWrite();
  EXPECT_EQ(maskDate(c.readUntilClose()), kHello10);
}

TEST_F(FrontTest, LargeContinueBodyEndsWithHalfClose) {
  // The answer closes the connection; the unread body is too large to read first, so the
  // front half-closes (the client sees the end of the stream while it may still send).
  Client c(port());
  c.send(
      "POST /hello HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\n"
      "Content-Length: 300000\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readAnswer()), "hello\n");
  EXPECT_TRUE(c.closedWithin(std::chrono::seconds(2)));
  c.send(std::string(1000, 'y'));
}

TEST_F(FrontTest, SmallUnreadBodyIsDrainedAndTheConnectionKept) {
  Client c(port());
  c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" +
         std::string(10000, 'x'));
  EXPECT_EQ(bodyOf(c.readAnswer()), "hello\n");
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readAnswer()), "hello\n");
  // A chunked body is drained as well, and a stray line end after a POST is tolerated.
  c.send(
      "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nabcde\r\n3;ext=1\r\nfgh\r\n0\r\nTrailer: x\r\n\r\n\r\n"
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readAnswer()), "hello\n");
  EXPECT_EQ(bodyOf(c.readAnswer()), "hello\n");
}

TEST_F(FrontTest, LargeUnreadBodyClosesAfterTheAnswer) {
  Client c(port());
  c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" +
         std::string(1000, 'x'));
  EXPECT_EQ(maskDate(c.readAnswer()), kHelloThenClose);
  // Half-closed: the client sees the end of the stream while it may still send.
  EXPECT_TRUE(c.closedWithin(std::chrono::seconds(2)));
  c.send(std::string(1000, 'y'));
}

// How the stream ends once the server has let the connection go: "end" for an orderly close,
// else the error the client reads (a reset). Bytes before the end are skipped.
std::string howItEnds(Client& c, Front& front) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       front.connectionCount() > 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (front.connectionCount() > 0) return "still open";
  // A reset after the end of the stream leaves recv() reading 0 still; the socket keeps the
  // error and leaves CLOSE_WAIT.
  int err = 0;
  socklen_t errLength = sizeof err;
  ::getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &err, &errLength);
  if (err != 0) return errnoText(err);
  tcp_info info{};
  socklen_t infoLength = sizeof info;
  ::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &infoLength);
  return info.tcpi_state == TCP_CLOSE_WAIT ? "end" : "state " + std::to_string(info.tcpi_state);
}

// Times the loops' pauses after a half-close by a clock that stands until the test moves it;
// loops change hands as in every other test server.
class StandingPauseClock final : public HandOverRule, public PauseClock {
 public:
  bool watchRuns() const override { return true; }
  void handlerStarting(const StartedHandler& handler) override {
    if (everyHandlerHandedOver()) handler.takeLoop();
  }
  std::chrono::steady_clock::time_point pauseNow() const override {
    return start_ + std::chrono::milliseconds(movedMs_.load());
  }
  void move(std::chrono::milliseconds by) { movedMs_ += by.count(); }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> movedMs_{0};
};

// Bytes sent on `c` that the peer's kernel has not acknowledged yet.
int unacknowledged(const Client& c) {
  int n = 0;
  return ::ioctl(c.fd(), SIOCOUTQ, &n) == 0 ? n : -1;
}

// The client goes on sending its body within the server's pause, which it holds open by the
// standing clock however slowly the test runs: what came is read and dropped, and once the
// pause is over the close is orderly, not a reset.
TEST(FrontPause, UnreadLargeBodyEndsWithPauseAndCleanClose) {
  auto clock = std::make_shared<StandingPauseClock>();
  TestServer server(testHandler, FrontOptions{.loops = 1}, clock);
  Client c(server.port());
  c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
         std::string(1000, 'x'));
  EXPECT_EQ(maskDate(c.readAnswer()), kHelloThenClose);
  ASSERT_TRUE(c.closedWithin(std::chrono::seconds(10)));  // half-closed: the pause has begun
  for (int i = 0; i < 10; ++i) c.send(std::string(1000, 'y'));
  // Every byte is in the server's socket before the pause may end.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       unacknowledged(c) != 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  ASSERT_EQ(unacknowledged(c), 0);
  EXPECT_EQ(server.front().connectionCount(), 1u) << "the pause ended with the clock standing";
  clock->move(std::chrono::milliseconds(500));
  EXPECT_EQ(howItEnds(c, server.front()), "end");
}

TEST_F(FrontTest, LargeUnreadChunkedBodyClosesAfterTheAnswer) {
  // Its size is known only as it arrives: the head waits while the allowance is drained, and
  // then promises no next request.
  Client c(port());
  c.send("POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" +
         std::string(300000, 'x'));
  EXPECT_EQ(maskDate(c.readAnswer()), kHelloThenClose);
  EXPECT_EQ(howItEnds(c, server.front()), "end");
}

TEST_F(FrontTest, MalformedChunkClosesAfterTheAnswer) {
  Client c(port());
  c.send("POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(maskDate(c.readAnswer()), kHelloThenClose);
  EXPECT_TRUE(c.closedWithin(std::chrono::seconds(2)));
}

TEST_F(FrontTest, PipelinedRequestsAreAnsweredInOrder) {
  Client c(port());
  c.send(
      "GET /echo-method?1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /echo-method?2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "DELETE /echo-method?3 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readAnswer()), "GET /echo-method 1\n");
  EXPECT_EQ(maskDate(c.readAnswer(true)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
            "Content-Length: 20\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readAnswer()), "DELETE /echo-method 3\n");
}

// A kept connection's next request reuses the memory of the one before it: whatever the first
// carried (a body, fields, another version, an encoded path), the plain one after it is answered
// exactly as on a connection of its own.
TEST_F(FrontTest, NothingOfARequestShowsInTheNext) {
  const std::string plain = "GET /show HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string alone = maskDate(exchange(port(), plain));
  ASSERT_NE(bodyOf(alone), "");
  std::string manyFields;
  for (int i = 0; i < 40; ++i) manyFields += "X-F: " + std::string(i, 'v') + "\r\n";
  const std::string firsts[] = {
      "POST /show?q=1 HTTP/1.1\r\nHost: longer.example:8080\r\nContent-Length: 5\r\n\r\nabcde",
      "POST /sh%6Fw HTTP/1.1\r\nHost: y\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "GET /show HTTP/1.1\r\nHost: y\r\nExpect: 100-continue\r\nConnection: keep-alive\r\n" +
          manyFields + "\r\n",
      "GET http://y/show?" + std::string(300, 'q') + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
  };
  for (const std::string& first : firsts) {
    Client c(port());
    c.send(first);
    EXPECT_NE(bodyOf(c.readAnswer()), "") << first;
    c.send(plain);
    EXPECT_EQ(maskDate(c.readAnswer()), alone) << first;
  }
}

TEST_F(FrontTest, AsteriskTarget) {
  Client c(port());
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(c.readAnswer()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: X\r\n\r\n");
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
  EXPECT_EQ(maskDate(c.readAnswer()),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: X\r\n\r\n");
  EXPECT_TRUE(c.closedWithin(std::chrono::seconds(2)));

  EXPECT_EQ(maskDate(exchange(port(), "GET * HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: X\r\n"
            "Content-Length: 0\r\n\r\n");
  // With 100-continue the interim answer precedes the reading of the body.
  Client d(port());
  d.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  d.send("abc");
  EXPECT_EQ(d.readAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(maskDate(d.readAnswer()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: X\r\n\r\n");
}

TEST_F(FrontTest, FailingHandlerIsLoggedAndOthersGoOn) {
  LogCapture log;
  Client idle(port());
  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(idle.readAnswer()), "hello\n");

  Client c(port());
  c.send("GET /panic HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readUntilClose(), "");  // closed without an answer

  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(idle.readAnswer()), "hello\n");
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("http: panic serving 127.0.0.1:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(": boom"), std::string::npos) << lines[0];
  EXPECT_LE(log.text().size(), 65536u + 200u);
}

// One connection served in-process: the bytes in, the exact bytes out, and whether the front
// kept the connection for another request.
TEST(FrontOnPair, AnswersAndOutcomes) {
  const std::string hello11 = kHello;
  const std::string hello10 = kHello10;
  const std::string hello10KeepAlive =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
      "Content-Length: 6\r\nConnection: keep-alive\r\n\r\nhello\n";
  const std::string hello11Close = kHelloThenClose;
  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string in;
    std::string out;
    Outcome outcome;
  } cases[] = {
      {get, hello11, Outcome::Kept},
      {get + get, hello11 + hello11, Outcome::Kept},
      // HTTP/1.0 closes unless asked to keep the connection.
      {"GET /hello HTTP/1.0\r\n\r\n", hello10, Outcome::Closed},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
       "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       hello10KeepAlive + hello10KeepAlive, Outcome::Kept},
      // A body of unknown length runs to the end of the connection.
      {"GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n\r\n" +
           std::string(3000, 'a') + std::string(2000, 'b'),
       Outcome::Closed},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + get, hello11Close,
       Outcome::Closed},
      // Fewer than four bytes of a next request: still waiting, nothing answered.
      {get + "GE", hello11, Outcome::Kept},
      {get + "X\n", hello11, Outcome::Kept},
      // A drained body, chunked or not, keeps the connection; stray line ends after a POST.
      {"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + get, hello11 + hello11,
       Outcome::Kept},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n\r\n" +
           get,
       hello11 + hello11, Outcome::Kept},
      // Framed two ways, or HTTP/1.0 with Transfer-Encoding: answered, then closed.
      {"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n" +
           get,
       hello11Close, Outcome::Closed},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 0\r\n\r\n0\r\n\r\n" +
           get,
       hello11Close, Outcome::Closed},
      {"POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\nabc" +
           get,
       hello10, Outcome::Closed},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n" + get,
       hello10, Outcome::Closed},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", hello11Close,
       Outcome::Closed},
      {"GET /hello HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header",
       Outcome::Closed},
  };
  for (const Case& c : cases) {
    FrontExchange got = serveOnPair(testHandler, c.in);
    EXPECT_EQ(maskDate(got.out), c.out) << c.in;
    EXPECT_EQ(got.outcome, c.outcome) << c.in;
  }
}

TEST(FrontListen, BindFailureText) {
  std::unique_ptr<HttpServer> first;
  ASSERT_FALSE(HttpServer::open(0, first));
  std::unique_ptr<HttpServer> second;
  Error err = HttpServer::open(first->port(), second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "listen tcp :" + std::to_string(first->port()) + ": bind: address already in use");
}

TEST(FrontListen, AcceptedConnectionsCarryTheKeepAliveOptions) {
  std::unique_ptr<HttpServer> server;
  ASSERT_FALSE(HttpServer::open(0, server));
  Client client(server->port());
  int fd = ::accept4(server->fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
  };
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 9);
  ::close(fd);
}

// The front in a child process whose limit of open files leaves room for `room` more
// descriptors once it listens, its log in a file of its own. Killed and reaped when it goes.
class FrontShortOfDescriptors {
 public:
  FrontShortOfDescriptors(const FrontOptions& options, int room,
                          std::shared_ptr<HandOverRule> rule) {
    char logPath[] = "/tmp/acceptlogXXXXXX";
    logFd_ = mkstemp(logPath);
    unlink(logPath);
    int portPipe[2];
    if (logFd_ < 0 || pipe(portPipe) != 0) throw std::runtime_error("log file or pipe");
    child_ = fork();
    if (child_ == 0) serveInChild(options, room, std::move(rule), portPipe[1]);
    close(portPipe[1]);
    if (read(portPipe[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_))
      throw std::runtime_error("the child did not listen");
    close(portPipe[0]);
  }
  ~FrontShortOfDescriptors() {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    close(logFd_);
  }
  int port() const { return port_; }
  std::string log() const {
    char buf[65536];
    ssize_t n = pread(logFd_, buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  // Waits (a few seconds at most) until the log holds `text`.
  bool logShows(const std::string& text) const {
    for (int i = 0; i < 500; ++i) {
      if (log().find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }

 private:
  [[noreturn]] void serveInChild(const FrontOptions& options, int room,
                                 std::shared_ptr<HandOverRule> rule, int portOut) {
    setLogFd(logFd_);
    std::unique_ptr<HttpServer> server;
    if (HttpServer::open(0, server, options)) _exit(2);
    if (rule) FrontSeam::setHandOverRule(server->front(), std::move(rule));
    int p = server->port();
    if (write(portOut, &p, sizeof p) != sizeof p) _exit(2);
    // The lowest free descriptor and `room - 1` above it are all that is left.
    int lowest = ::open("/dev/null", O_RDONLY);
    if (lowest < 0) _exit(3);
    close(lowest);
    rlimit lim{};
    lim.rlim_cur = static_cast<rlim_t>(lowest + room);
    lim.rlim_max = 4096;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(3);
    acceptConnections(*server, std::make_shared<const Handler>(testHandler));
    _exit(0);
  }

  int logFd_ = -1;
  pid_t child_ = -1;
  int port_ = 0;
};

// The log lines of accept errors, in order, from "accept tcp" on.
std::vector<std::string> acceptErrors(const std::string& log) {
  std::vector<std::string> lines;
  const std::string mark = "http: Accept error: ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at)) {
    at += mark.size();
    lines.push_back(log.substr(at, log.find('\n', at) - at));
  }
  return lines;
}

// Runs in a child with few descriptors: accepting fails with EMFILE and backs off, and
// resumes once descriptors are free again.
TEST(FrontAccept, BacksOffWhileOutOfDescriptors) {
  FrontShortOfDescriptors child({}, 1, handOverRuleFromEnvironment());
  const int childPort = child.port();
  {
    auto first = std::make_unique<Client>(childPort);  // takes the last descriptor
    first->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(first->readAnswer()), "hello\n");
    Client second(childPort);  // waits in the backlog while accepting fails
    second.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    // Until the back-off has doubled twice; then a free descriptor must end it.
    child.logShows("retrying in 20ms\n");
    first.reset();  // frees a descriptor: accepting resumes without a restart
    EXPECT_EQ(bodyOf(second.readAnswer()), "hello\n");
  }
  const std::string text = child.log();
  // The listener is IPv6 where the host has it, IPv4 otherwise.
  const std::string tail =
      ":" + std::to_string(childPort) + ": accept4: too many open files; retrying in 5ms\n";
  EXPECT_TRUE(text.find("http: Accept error: accept tcp [::]" + tail) != std::string::npos ||
              text.find("http: Accept error: accept tcp 0.0.0.0" + tail) != std::string::npos)
      << text;
  EXPECT_NE(text.find("retrying in 10ms\n"), std::string::npos);
  EXPECT_NE(text.find("retrying in 20ms\n"), std::string::npos);
}

// A second shortage after a recovery backs off from the start again: 5ms, 10ms, ... as the first
// did, not on from where the first one stopped.
TEST(FrontAccept, BackOffStartsAgainAfterARecovery) {
  FrontShortOfDescriptors child({}, 1, handOverRuleFromEnvironment());
  const std::string ask = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  // Waits (a few seconds at most) until the log holds `count` accept errors.
  auto errorsReach = [&child](size_t count) {
    for (int i = 0; i < 500 && acceptErrors(child.log()).size() < count; ++i) usleep(10000);
    return acceptErrors(child.log()).size() >= count;
  };
  auto holder = std::make_unique<Client>(child.port());  // takes the last descriptor
  holder->send(ask);
  ASSERT_EQ(bodyOf(holder->readAnswer()), "hello\n");
  // The back-off runs to 20ms at least before each recovery.
  std::vector<size_t> shortageStarts;
  for (int shortage = 0; shortage < 2; ++shortage) {
    shortageStarts.push_back(acceptErrors(child.log()).size());
    auto waiting = std::make_unique<Client>(child.port());
    waiting->send(ask);
    ASSERT_TRUE(errorsReach(shortageStarts.back() + 3)) << child.log();
    holder.reset();  // frees the descriptor: the waiting one is accepted and holds it now
    ASSERT_EQ(bodyOf(waiting->readAnswer()), "hello\n");
    holder = std::move(waiting);
  }
  const std::vector<std::string> errors = acceptErrors(child.log());
  for (size_t start : shortageStarts) {
    for (size_t i = 0; i < 3; ++i) {
      const std::string delay = std::to_string(5 << i) + "ms";
      const std::string& line = errors[start + i];
      EXPECT_TRUE(line.ends_with(": accept4: too many open files; retrying in " + delay))
          << "line " << start + i << " of\n"
          << child.log();
    }
  }
}

// Connections that come one after another, each while every loop waits, spread evenly over the
// loops. The kernel wakes the waiting loops in one order, so without the spreading the first
// loop would take every one of them.
TEST(FrontAccept, ConnectionsSpreadEvenlyOverTheLoops) {
  constexpr size_t kLoops = 4;
  constexpr int kPerLoop = 3;
  struct Answered final : RequestWatcher {
    std::atomic<int> requests{0};
    void requestEnded(const EndedRequest&) override { requests.fetch_add(1); }
  };
  std::array<Answered, kLoops> answered;
  FrontOptions options;
  options.loops = static_cast<int>(kLoops);
  options.watcherOfLoop = [&answered](size_t loop) { return &answered[loop]; };
  TestServer server(testHandler, options, handOverRuleFromEnvironment());
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kLoops * kPerLoop; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(bodyOf(clients.back()->readAnswer()), "hello\n");
  }
  // A request is told to its loop's watcher as it ends, which may be just after its answer left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto total = [&] {
    int sum = 0;
    for (const Answered& a : answered) sum += a.requests.load();
    return sum;
  };
  while (total() < static_cast<int>(kLoops) * kPerLoop &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (size_t loop = 0; loop < kLoops; ++loop)
    EXPECT_EQ(answered[loop].requests.load(), kPerLoop) << "loop " << loop;
}

// Several loops share one listening socket and meet the failure together: still one back-off,
// each delay once and in order; open connections are served meanwhile; and once descriptors
// are free the waiting clients and a fresh one are answered, without a restart.
TEST(FrontAccept, LoopsShareOneBackOff) {
  FrontOptions options;
  options.loops = 3;
  constexpr int kHeld = 2;
  FrontShortOfDescriptors child(options, kHeld, handOverRuleFromEnvironment());
  const std::string ask = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string askThenClose = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Client>(child.port()));
    held.back()->send(ask);
    ASSERT_EQ(bodyOf(held.back()->readAnswer()), "hello\n");
  }
  // The sequence under test is the waiting client's. While the loops' threads start, the C
  // library may hold a descriptor for a moment, so a held client may have met a short failure
  // of its own, over once it was accepted (seen once in a loaded CI run).
  const size_t earlier = acceptErrors(child.log()).size();
  // One waits: whichever held one's descriptor comes free first takes it, so no failure
  // follows however the two come free.
  const auto firstTry = std::chrono::steady_clock::now();
  Client waiting(child.port());
  waiting.send(askThenClose);
  ASSERT_TRUE(child.logShows("retrying in 40ms\n")) << child.log();
  held[0]->send(ask);  // served while accepting pauses
  EXPECT_EQ(bodyOf(held[0]->readAnswer()), "hello\n");
  held.clear();
  EXPECT_EQ(bodyOf(waiting.readUntilClose()), "hello\n");
  // Its descriptor is closed before its end is read: room for a fresh one.
  EXPECT_EQ(bodyOf(exchange(child.port(), askThenClose)), "hello\n");

  const std::vector<std::string> all = acceptErrors(child.log());
  const std::vector<std::string> errors(all.begin() + static_cast<ptrdiff_t>(earlier), all.end());
  const auto waited = std::chrono::steady_clock::now() - firstTry;
  ASSERT_GE(errors.size(), 4u) << "from line " << earlier << " of\n" << child.log();
  const std::string address = errors[0].substr(0, errors[0].find(": accept4"));
  EXPECT_TRUE(address == "accept tcp [::]:" + std::to_string(child.port()) ||
              address == "accept tcp 0.0.0.0:" + std::to_string(child.port()))
      << address;
  const std::vector<std::string> delays = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                           "160ms", "320ms", "640ms", "1s"};
  const std::vector<int> delaysMs = {5, 10, 20, 40, 80, 160, 320, 640, 1000};
  std::chrono::milliseconds waitedOut{0};
  for (size_t i = 0; i < errors.size(); ++i) {
    const size_t step = std::min(i, delays.size() - 1);
    EXPECT_EQ(errors[i], address + ": accept4: too many open files; retrying in " + delays[step])
        << "line " << i << " of\n"
        << child.log();
    if (i + 1 < errors.size()) waitedOut += std::chrono::milliseconds(delaysMs[step]);
  }
  // Each line after the first comes only once the delay before it is over. Lines of other
  // loops meeting the same failure would double the delays faster than time passes.
  EXPECT_GE(waited, waitedOut) << child.log();
}

}  // namespace

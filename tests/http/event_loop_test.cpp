// An event loop on its own: a connection admitted after the loop was closed is closed at once,
// and one loop run by the calling thread serves a connection to its end.
#include "http/front/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/front_seam.h"

namespace {
void answerPath(Answer& a, const Request& r) {
  a.write(r.path + "\n");
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}
}  // namespace

TEST(EventLoop, ConnectionAdmittedAfterCloseIsClosedAtOnce) {
  Handler root = answerPath;
  std::unique_ptr<EventLoop> loop;
  ASSERT_FALSE(EventLoop::open(nullptr, &root, loop));
  loop->close();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
  loop->admit(pair[0], nullptr, 0);
  EXPECT_EQ(loop->connectionCount(), 0u);
  char byte;
  EXPECT_EQ(::recv(pair[1], &byte, 1, MSG_DONTWAIT), 0);  // the end, not "would block"
  ::close(pair[1]);
}

TEST(EventLoop, OneThreadServesAConnectionToItsEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string two = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(pair[1], two.data(), two.size()), static_cast<ssize_t>(two.size()));
  ::shutdown(pair[1], SHUT_WR);
  std::string out;
  std::thread reader([&] { out = readAll(pair[1]); });
  serveConnection(pair[0], answerPath);  // returns once the client's end is read
  reader.join();
  ::close(pair[1]);
  EXPECT_NE(out.find("\r\n\r\n/a\n"), std::string::npos);
  EXPECT_NE(out.find("\r\n\r\n/b\n"), std::string::npos);
  EXPECT_LT(out.find("/a\n"), out.find("/b\n"));
}

TEST(EventLoop, AFreshRequestIsServedBesideADeepPipeline) {
  constexpr int kPipelined = 2000;
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  for (int fd : {a[0], b[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  // The order in which the loop answers; the fresh request is sent only once the pipeline is
  // being served, so only the set's events can bring it in.
  std::string order;
  const std::string fresh = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  Handler root = [&](Answer& answer, const Request& req) {
    order += req.path == "/b" ? 'b' : 'a';
    if (order.size() == 10) {
      ASSERT_EQ(::write(b[1], fresh.data(), fresh.size()), static_cast<ssize_t>(fresh.size()));
    }
    answer.write("x");
  };
  std::unique_ptr<EventLoop> loop;
  ASSERT_FALSE(EventLoop::open(nullptr, &root, loop));
  // The whole pipeline is in the socket before the loop starts, and the answers have room
  // (a reader drains them too), so the client never has to wait: only fairness lets the fresh
  // request in before the pipeline ends.
  for (int fd : {a[0], a[1]}) {
    const int room = 8 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  }
  std::string pipeline;
  for (int i = 0; i < kPipelined; ++i) pipeline += "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(a[1], pipeline.data(), pipeline.size(), MSG_DONTWAIT),
            static_cast<ssize_t>(pipeline.size()));
  loop->admit(a[0], nullptr, 0);
  loop->admit(b[0], nullptr, 0);
  // The pipelining client reads every answer.
  std::thread reader([&] {
    size_t answers = 0;
    std::string got;
    char buf[65536];
    while (answers < kPipelined) {
      ssize_t n = ::read(a[1], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      for (size_t at; (at = got.find("HTTP/1.1 200")) != std::string::npos;) {
        got.erase(0, at + 1);
        ++answers;
      }
    }
  });
  while (order.size() < kPipelined + 1) EventLoopSeam::runOnce(*loop, -1);
  reader.join();
  ::close(a[1]);
  ::close(b[1]);

  ASSERT_EQ(order.size(), static_cast<size_t>(kPipelined + 1));
  EXPECT_LT(order.find('b'), static_cast<size_t>(kPipelined / 2))
      << "answered after " << order.find('b') << " of " << kPipelined;
}

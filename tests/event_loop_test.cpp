// An event loop on its own: a connection admitted after the loop was closed is closed at once,
// and one loop run by the calling thread serves a connection to its end.
#include "http/front/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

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

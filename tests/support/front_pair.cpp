#include "support/front_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "http/front/event_loop.h"
#include "support/front_seam.h"

FrontExchange serveOnPair(const Handler& root, std::string_view in) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  const int client = fds[0];
  std::atomic<bool> allSent{false};
  std::string out;
  // The client's two directions run on their own threads so neither side can block the other.
  std::thread writer([&] {
    std::string_view rest = in;
    while (!rest.empty()) {
      ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the front closed early
      rest.remove_prefix(static_cast<size_t>(n));
    }
    allSent = true;
  });
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  });

  Outcome outcome;
  {
    std::unique_ptr<EventLoop> loop;
    if (EventLoop::open(nullptr, &root, loop)) throw std::runtime_error("event loop");
    const int front = fds[1];
    ::fcntl(front, F_SETFL, ::fcntl(front, F_GETFL) | O_NONBLOCK);
    loop->admit(front, nullptr, 0);
    for (;;) {
      EventLoopSeam::runOnce(*loop, 20);
      if (loop->connectionCount() == 0) {
        outcome = Outcome::Closed;
        break;
      }
      int unread = 0;
      if (allSent && ::ioctl(front, FIONREAD, &unread) == 0 && unread == 0 &&
          EventLoopSeam::allWaitForRequests(*loop)) {
        outcome = Outcome::Kept;  // everything was read and the front waits for more
        break;
      }
    }
  }  // closing the front's end lets the reader see the end of the stream
  writer.join();
  reader.join();
  ::close(client);
  return {std::move(out), outcome};
}

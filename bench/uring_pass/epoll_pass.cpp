// The pass as the service makes it today: wait for ready sockets, then for each one a receive,
// a status check and a send, each its own system call.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

#include "passes.h"

namespace {
// Sends what is left; false when the client has gone. A full socket waits for EPOLLOUT.
bool sendRest(int epollFd, Exchange& ex) {
  while (ex.sent < ex.out.size()) {
    ssize_t n = ::send(ex.fd, ex.out.data() + ex.sent, ex.out.size() - ex.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
      epoll_event ev{EPOLLOUT, {.fd = ex.fd}};
      return ::epoll_ctl(epollFd, EPOLL_CTL_MOD, ex.fd, &ev) == 0;
    }
    if (n <= 0) return false;
    ex.sent += static_cast<size_t>(n);
  }
  return true;
}

// One receive; a whole head gets its status check and its answer at once.
bool serve(int epollFd, Exchange& ex, const Settings& settings) {
  if (ex.sent < ex.out.size()) {
    if (!sendRest(epollFd, ex)) return false;
    if (ex.sent < ex.out.size()) return true;
    epoll_event ev{EPOLLIN, {.fd = ex.fd}};
    return ::epoll_ctl(epollFd, EPOLL_CTL_MOD, ex.fd, &ev) == 0;
  }
  ssize_t n = ::recv(ex.fd, ex.in + ex.have, sizeof ex.in - ex.have, 0);
  if (n < 0) return errno == EAGAIN;
  if (n == 0 || (ex.have += static_cast<size_t>(n)) == sizeof ex.in) return false;
  if (!headComplete(ex, settings)) return true;
  int result = ::statx(AT_FDCWD, ex.checked.c_str(), 0, STATX_BASIC_STATS, &ex.status);
  layOutAnswer(ex, settings, result == 0 ? 0 : -errno);
  return sendRest(epollFd, ex);
}

void acceptAll(int epollFd, int listener,
               std::unordered_map<int, std::unique_ptr<Exchange>>& open) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto ex = std::make_unique<Exchange>();
    ex->fd = fd;
    epoll_event ev{EPOLLIN, {.fd = fd}};
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    open.emplace(fd, std::move(ex));
  }
}
}  // namespace

void runEpollPass(int listener, const Settings& settings) {
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event ev{EPOLLIN, {.fd = listener}};
  ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, std::unique_ptr<Exchange>> open;
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll.get(), events, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        acceptAll(epoll.get(), listener, open);
        continue;
      }
      auto it = open.find(fd);
      if (it != open.end() && !serve(epoll.get(), *it->second, settings)) open.erase(fd);
    }
  }
}

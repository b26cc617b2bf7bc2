#include "http/front/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/descriptor.h"
#include "base/log.h"
#include "http/front/socket.h"

namespace {

int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (in >> n && n > 0) return static_cast<int>(std::min<long>(n, 65535));
  return 128;
}

// Set on the listener: every accepted connection inherits them, so accepting costs no more calls.
// Small answers leave at once (no Nagle delay). A client that vanished without a word (a machine
// powered off mid-install) is found by keep-alive probes: the first after 15 s of silence, then
// every 15 s, given up after 9 unanswered, so its connection closes within about 2.5 minutes
// although the front itself never times out.
void setConnectionOptions(int fd) {
  int one = 1, idle = 15, interval = 15, count = 9;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Failures that say something about one connection, not the listener: retry at once.
bool retryAtOnce(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

Error acceptLoop(Listener& listener, Front& front);

std::string delayText(std::chrono::milliseconds d) {
  if (d.count() >= 1000) return "1s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

void Listener::shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

std::string listenAddressText(int port) {
  std::string text = ":";
  text.append(std::to_string(port));
  return text;
}

namespace {
// One IPv6 socket that takes IPv4 too, where the host allows; else IPv4 alone. -1 with errno.
int openStreamSocket(bool& v6) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  v6 = fd >= 0;
  if (v6) {
    int zero = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0) return fd;
    ::close(fd);
    v6 = false;
  }
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int bindAll(int fd, bool v6, int port) {
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

int boundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}
}  // namespace

Error Listener::open(int port, std::unique_ptr<Listener>& out, const FrontOptions& options) {
  const std::string addr = listenAddressText(port);
  auto fail = [&](const char* call, int err) {
    return Error("listen tcp " + addr + ": " + call + ": " + errnoText(err));
  };
  bool v6 = false;
  Descriptor fd(openStreamSocket(v6));
  if (!fd) return fail("socket", errno);
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setConnectionOptions(fd.get());
  if (bindAll(fd.get(), v6, port) != 0) return fail("bind", errno);
  if (::listen(fd.get(), listenBacklog()) != 0) return fail("listen", errno);
  const int actualPort = boundPort(fd.get());
  std::string text = hostPort(v6 ? "::" : "0.0.0.0", static_cast<uint16_t>(actualPort), v6);
  std::shared_ptr<Front> front;
  if (Error err = Front::open(options, front))
    return Error("listen tcp " + addr + ": " + err.text());
  out.reset(new Listener(fd.release(), actualPort, std::move(text), std::move(front)));
  return {};
}

Error acceptConnections(Listener& listener, std::shared_ptr<const Handler> root,
                        const std::function<void()>& serving) {
  Front& front = listener.front();
  // A loop that cannot go on ends serving: the accept loop is woken and returns its error.
  front.onFailure([&listener] { listener.shutdown(); });
  Error err = front.start(std::move(root));
  if (!err && serving) serving();
  if (!err) err = acceptLoop(listener, front);
  if (Error failure = front.failure()) err = failure;
  front.close();
  return err;
}

namespace {
Error acceptLoop(Listener& listener, Front& front) {
  std::chrono::milliseconds delay{0};
  LoopPulse& pulse = front.acceptPulse();
  FrontCounts* counts = front.counts();
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    pulse.setWaiting(true);
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    pulse.setWaiting(false);
    pulse.beat();
    if (fd < 0) {
      int err = errno;
      if (retryAtOnce(err)) continue;
      std::string text = "accept tcp " + listener.addressText() + ": accept4: " + errnoText(err);
      if (err == EMFILE || err == ENFILE || err == ETIMEDOUT) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        logf("http: Accept error: %v; retrying in %v", text, delayText(delay));
        if (counts) counts->acceptRetry();
        // Pausing on purpose: the loop is alive meanwhile.
        pulse.setWaiting(true);
        std::this_thread::sleep_for(delay);
        pulse.setWaiting(false);
        continue;
      }
      return Error(text);
    }
    delay = std::chrono::milliseconds(0);
    front.admit(fd, reinterpret_cast<sockaddr*>(&peer), len);
  }
}
}  // namespace

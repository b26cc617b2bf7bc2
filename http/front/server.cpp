#include "http/front/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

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

}  // namespace

std::string listenAddressText(int port) {
  std::string text = ":";
  text.append(std::to_string(port));
  return text;
}

namespace {
// One IPv6 socket that takes IPv4 too, where the host allows; else IPv4 alone. -1 with errno.
int openStreamSocket(bool& v6) {
  // Not blocking: the loops accept until nothing waits.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  v6 = fd >= 0;
  if (v6) {
    int zero = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0) return fd;
    ::close(fd);
    v6 = false;
  }
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

Error HttpServer::open(int port, std::unique_ptr<HttpServer>& out, const FrontOptions& options) {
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
  front->listenOn(std::move(fd), std::move(text));
  out.reset(new HttpServer(actualPort, std::move(front)));
  return {};
}

Error acceptConnections(HttpServer& server, std::shared_ptr<const Handler> root,
                        const std::function<void()>& serving) {
  Front& front = server.front();
  Acceptor& acceptor = front.acceptor();
  // A loop that cannot go on ends serving.
  front.onFailure([&front, &acceptor] { acceptor.end(front.failure()); });
  Error err = front.start(std::move(root));
  if (!err && serving) serving();
  if (!err) err = acceptor.serve(front.acceptPulse());
  if (Error failure = front.failure()) err = failure;
  front.close();
  return err;
}

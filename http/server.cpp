/*
 * Opens a TCP listening socket and runs a blocking accept loop that gives each connection a
 * detached thread of its own. Listener::open must succeed before serve is called, and serve
 * returns only on an accept error it does not retry. A ConnectionJob carries the connection and a
 * share of the root handler into the thread, which owns the job once it has started. Failures of a
 * single connection are logged and leave the loop running.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "http/connection.h"
#include "http/serve_connection.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kConnectionStack = 1 << 20;  // sanitizers need room for their own frames
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kConnectionStack = 1 << 20;
#else
constexpr size_t kConnectionStack = 256 << 10;
#endif
#else
// Small enough that ten thousand idle keep-alive connections fit comfortably.
constexpr size_t kConnectionStack = 256 << 10;
#endif

// The kernel's own limit, capped at 65535; 128 when the file can't be read or holds no positive
// number.
int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (in >> n && n > 0) return static_cast<int>(std::min<long>(n, 65535));
  return 128;
}

std::string hostPort(const char* host, uint16_t port, bool brackets) {
  std::string text;
  if (brackets) text.push_back('[');
  text.append(host);
  if (brackets) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(port));
  return text;
}

// "1.2.3.4:5" or "[::1]:5"; IPv4 clients of the dual-stack socket show as IPv4.
std::string addressText(const sockaddr_storage& ss) {
  // Large enough for both families. It starts zeroed, so a failed conversion leaves an empty host
  // rather than garbage.
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return hostPort(host, ntohs(a->sin_port), false);
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    return hostPort(host, ntohs(a->sin6_port), false);
  }
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return hostPort(host, ntohs(a->sin6_port), true);
}

// Small writes go out without waiting to be merged. Keep-alive probes start after 15 idle seconds
// and repeat every 15, so a silent peer is given up after about 15 + 9 * 15 = 150 seconds. The
// results are ignored: a connection without these options can still be served.
void setConnectionOptions(int fd) {
  int one = 1, idle = 15, interval = 15, count = 9;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// What one connection thread needs. The shared pointer keeps the handler alive for detached
// threads that are still running after serve has returned.
struct ConnectionJob {
  std::unique_ptr<Connection> conn;
  std::shared_ptr<const Handler> root;
};

void* runConnection(void* arg) {
  // Takes over the pointer that startConnectionThread gives up, so the job is freed on every way
  // out.
  std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(arg));
  try {
    serveConnection(*job->conn, *job->root);
  } catch (const std::exception& e) {
    // A failure of the front itself (out of memory, say) ends this connection, not the process.
    logHandlerFailure(job->conn->remoteAddr(), e.what());
  } catch (...) {
    logHandlerFailure(job->conn->remoteAddr(), "unknown exception");
  }
  return nullptr;
}

// Starts a detached thread with a modest stack for one connection; 0 or an error number.
int startConnectionThread(std::unique_ptr<ConnectionJob>& job) {
  pthread_attr_t attr;
  // The pthread calls return the error number itself and don't report through errno.
  if (int err = pthread_attr_init(&attr)) return err;
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runConnection, job.get());
  pthread_attr_destroy(&attr);
  // On failure the job still belongs to the caller, which reads the client's address from it for
  // the log.
  if (rc != 0) return rc;
  // The new thread may already have freed the job. release() only forgets the pointer, so the job
  // must not be touched after a successful start.
  job.release();
  return 0;
}

// Failures that say something about one connection, not the listener: retry at once.
bool retryAtOnce(int err) {
  // Linux accept also reports network errors already pending on the new connection, hence the
  // unreachable and host-down codes here.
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

std::string delayText(std::chrono::milliseconds d) {
  // serve caps its delay at one second, so no larger value has to be told apart.
  if (d.count() >= 1000) return "1s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// On Linux this wakes a thread blocked in accept, whose error is not one that serve retries, so
// serve returns. The descriptor stays open until the destructor, so its number can't be reused
// while serve may still hold it.
void Listener::shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

// Fills `out` only on success. Each failure after the socket exists closes it before returning.
Error Listener::open(int port, std::unique_ptr<Listener>& out) {
  std::string addr(1, ':');
  addr.append(std::to_string(port));
  // Takes the error number as an argument because the close before it may overwrite errno.
  auto fail = [&](const char* call, int err) {
    return Error("listen tcp " + addr + ": " + call + ": " + errnoText(err));
  };
  // One IPv6 socket that takes IPv4 too, where the host allows; else IPv4 alone.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (v6) {
    int zero = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
      ::close(fd);
      v6 = false;
    }
  }
  if (!v6) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", errno);
  }
  int one = 1;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, listenBacklog()) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // With port 0 the kernel picks one, so the port to report is read back from the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  int actualPort = bound.ss_family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::string text = hostPort(v6 ? "::" : "0.0.0.0", static_cast<uint16_t>(actualPort), v6);
  out.reset(new Listener(fd, actualPort, std::move(text)));
  return {};
}

Error serve(Listener& listener, std::shared_ptr<const Handler> root) {
  // A client that goes away must cost a failed write, not the process.
  signal(SIGPIPE, SIG_IGN);
  std::chrono::milliseconds delay{0};
  for (;;) {
    // Set anew each round, because accept4 overwrites the length with the size of the address it
    // stored.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (retryAtOnce(err)) continue;
      std::string text = "accept tcp " + listener.addressText() + ": accept4: " + errnoText(err);
      // Descriptor shortage may pass as other connections end. Repeated failures wait 5, 10, 20
      // and so on up to 640 ms, then 1 s each time; a successful accept starts again from zero.
      if (err == EMFILE || err == ENFILE || err == ETIMEDOUT) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        logf("http: Accept error: %v; retrying in %v", text, delayText(delay));
        std::this_thread::sleep_for(delay);
        continue;
      }
      return Error(text);
    }
    delay = std::chrono::milliseconds(0);
    setConnectionOptions(fd);
    auto job = std::make_unique<ConnectionJob>(
        ConnectionJob{std::make_unique<Connection>(fd, addressText(peer)), root});
    // On success `job` is empty here; on failure it still holds the connection and is destroyed at
    // the end of this round.
    if (int err = startConnectionThread(job)) {
      // No thread to serve it: the client sees the connection closed; the listener goes on.
      logf("http: cannot serve connection from %v: %v", job->conn->remoteAddr(), errnoText(err));
    }
  }
}

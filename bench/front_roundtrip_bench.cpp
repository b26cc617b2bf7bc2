// Whole request/answer round trips through the real front over loopback: one keep-alive
// connection, a small answer that must leave in one send.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "http/front/server.h"

namespace {
struct Server {
  std::unique_ptr<HttpServer> listener;
  std::thread thread;
  Server() {
    HttpServer::open(0, listener);
    auto root = std::make_shared<const Handler>([](Answer& w, const Request&) {
      w.header().set("Content-Type", "application/json");
      w.write(std::string(260, 'j'));
    });
    thread = std::thread([this, root] { acceptConnections(*listener, root); });
  }
  ~Server() {
    listener->shutdown();
    thread.join();
  }
};

void BM_KeepAliveRoundTrip(benchmark::State& state) {
  Server server;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.listener->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = "GET /v1/boot/52:54:00:12:34:56 HTTP/1.1\r\nHost: x\r\n\r\n";
  char buf[4096];
  for (auto _ : state) {
    ::send(fd, request.data(), request.size(), 0);
    // The answer is small; read until its last byte (the body ends the stream of this answer).
    size_t got = 0;
    while (got < 260 + 100) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got >= 260 && buf[n - 1] == 'j') break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_KeepAliveRoundTrip)->UseRealTime();
}  // namespace

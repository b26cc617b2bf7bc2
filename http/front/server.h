// The HTTP server: a listening socket, which the front's event loops accept from, and the
// serving call that blocks until serving fails.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/front/front.h"
#include "http/routing/answer.h"

// ":8080": how the listen address is written in the start-up log and in errors.
std::string listenAddressText(int port);

// A port served: the listening socket on all local addresses and the front whose loops accept
// from it and serve what they accept. It owns the front; the front owns the socket.
class HttpServer {
 public:
  // Opens TCP on all local addresses (IPv6 dual-stack where the host allows, else IPv4).
  // Port 0 picks a free port (tests). Errors read "listen tcp :8080: bind: address already in use".
  static Error open(int port, std::unique_ptr<HttpServer>& out, const FrontOptions& options = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The socket is the front's (it closes once no loop can accept from it any more).
  int fd() const { return front_->acceptor().fd(); }
  int port() const { return port_; }
  // "[::]:8080" or "0.0.0.0:8080", as accept errors show it.
  const std::string& addressText() const { return front_->acceptor().addressText(); }
  // Makes accepting fail, so acceptConnections() ends (used by tests; the service never stops).
  void shutdown() { front_->acceptor().shutdown(); }
  Front& front() { return *front_; }
  const Front& front() const { return *front_; }

 private:
  HttpServer(int port, std::shared_ptr<Front> front) : port_(port), front_(std::move(front)) {}
  int port_;
  std::shared_ptr<Front> front_;
};

// Serves until accepting fails in a way that is not temporary (or an event loop could not go
// on), blocking the calling thread; returns that error. The server's event loops accept and
// serve the connections; the calling thread times the pauses of accepting while descriptors
// run out (see Acceptor). `root` answers every request that the front does not answer itself;
// it must stay valid while connections run, so it is shared with them. `serving`, when given,
// is called once the loops run, just before accepting starts. On return the front is closed.
// The process must ignore SIGPIPE (start-up does, first of all): sendfile has no flag to refuse
// the signal when a client has gone.
Error acceptConnections(HttpServer& server, std::shared_ptr<const Handler> root,
                        const std::function<void()>& serving = {});

// The HTTP server: a listening socket and the accept loop, which deals every connection to one
// of the front's event loops.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/front/front.h"
#include "http/routing/answer.h"

// ":8080": how the listen address is written in the start-up log and in errors.
std::string listenAddressText(int port);

class Listener {
 public:
  // Opens TCP on all local addresses (IPv6 dual-stack where the host allows, else IPv4).
  // Port 0 picks a free port (tests). Errors read "listen tcp :8080: bind: address already in use".
  static Error open(int port, std::unique_ptr<Listener>& out, const FrontOptions& options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // "[::]:8080" or "0.0.0.0:8080", as accept errors show it.
  const std::string& addressText() const { return addressText_; }
  // Makes a blocked accept return, so acceptConnections() ends (used by tests; the service never
  // stops).
  void shutdown();
  Front& front() { return *front_; }
  const Front& front() const { return *front_; }

 private:
  Listener(int fd, int port, std::string addressText, std::shared_ptr<Front> front)
      : fd_(fd), port_(port), addressText_(std::move(addressText)), front_(std::move(front)) {}
  int fd_;
  int port_;
  std::string addressText_;
  std::shared_ptr<Front> front_;
};

// Runs the accept loop on the calling thread until accepting fails in a way that is not
// temporary (or an event loop could not go on); returns that error. Each accepted connection
// goes to one of the listener's event loops. `root` answers every request that the front does
// not answer itself; it must stay valid while connections run, so it is shared with them.
// `serving`, when given, is called once the loops run, just before the first accept. On return
// the front is closed. The process must ignore SIGPIPE (start-up does, first of all): sendfile
// has no flag to refuse the signal when a client has gone.
Error acceptConnections(Listener& listener, std::shared_ptr<const Handler> root,
                        const std::function<void()>& serving = {});

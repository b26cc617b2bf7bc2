/*
 * Runs a real server inside the test process, talks to it over raw loopback sockets and collects
 * what it logs. TestServer opens the server, sets its rule and only then starts the accepting
 * thread; its destructor shuts the server down before joining that thread. Client gathers received
 * bytes in pending_, and readAnswer cuts one response at a time off the front, so bytes of a
 * following response stay for the next call. A wait that runs out throws, while the end of the
 * connection shows as an empty read.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/log.h"
#include "http/front/server.h"
#include "support/front_seam.h"

bool everyHandlerHandedOver() {
  return std::getenv("HAND_OVER_EVERY_HANDLER") != nullptr;
}

// Null leaves the front's own rule in place, because the TestServer constructor installs a rule
// only when it gets one.
std::shared_ptr<HandOverRule> handOverRuleFromEnvironment() {
  if (!everyHandlerHandedOver()) return nullptr;
  return std::make_shared<EveryHandlerHandedOver>();
}

TestServer::TestServer(Handler root)
    : TestServer(std::move(root), {}, handOverRuleFromEnvironment()) {}

TestServer::TestServer(Handler root, const FrontOptions& options,
                       std::shared_ptr<HandOverRule> rule) {
  ::signal(SIGPIPE, SIG_IGN);  // as start-up does: a client that has gone is no signal
  Error err = HttpServer::open(0, server_, options);
  if (err) throw std::runtime_error(err.text());
  // The rule has to be in place before the thread below starts accepting, since FrontSeam allows
  // setting it only before start.
  if (rule) FrontSeam::setHandOverRule(server_->front(), std::move(rule));
  port_ = server_->port();
  // The thread's lambda holds its own shared pointer, so the handler lives on after this
  // constructor's root has gone.
  auto handler = std::make_shared<const Handler>(std::move(root));
  thread_ = std::thread([this, handler] { acceptConnections(*server_, handler); });
}

TestServer::~TestServer() {
  // Shutdown comes first: join waits for acceptConnections to return.
  server_->shutdown();
  thread_.join();
  // No thread of the server outlives it (a later test may fork).
  server_->front().threadsEndedWithin(std::chrono::seconds(5));
}

size_t TestServer::threadCount() const {
  return server_->front().threadCount();
}

Front& TestServer::front() {
  return server_->front();
}

Client::Client(int port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect because TCP agrees on window scaling during the handshake.
  if (receiveBuffer > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  // Without this, small writes could be held back and joined, and a request sent in pieces would
  // not leave in those pieces.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  // The kernel may take only part of the bytes, so the loop goes on with the rest.
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// Returns whatever one recv brings, up to 64 KiB. Empty means the connection ended, by EOF or by
// reset; a timeout throws instead, so callers can't confuse the two.
std::string Client::readSome(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (r <= 0) throw std::runtime_error("timed out waiting for the server");
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno == ECONNRESET) return {};
    throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
  }
  return std::string(buf, static_cast<size_t>(n));
}

namespace {
// Changes ASCII letters only and keeps the length, so an offset found in the copy is valid in the
// original.
std::string lowerCopy(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

std::string Client::readAnswer(bool head) {
  const auto limit = std::chrono::seconds(5);
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    std::string more = readSome(limit);
    // The connection ended before a full header came: the caller gets the bytes so far, possibly
    // none.
    if (more.empty()) {
      std::string all = std::move(pending_);
      pending_.clear();
      return all;
    }
    pending_ += more;
  }
  std::string head_ = pending_.substr(0, end + 4);
  std::string lower = lowerCopy(head_);
  // In "HTTP/1.1 200 OK" the code starts at offset 9. A 1xx response is returned by itself, so the
  // final one takes another call.
  std::string status = head_.substr(9, 3);
  bool noBody = head || status[0] == '1' || status == "204" || status == "304";
  size_t total = end + 4;
  auto need = [&](size_t n) {
    while (pending_.size() < n) {
      std::string more = readSome(limit);
      if (more.empty()) return false;
      pending_ += more;
    }
    return true;
  };
  if (!noBody) {
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
      // 17 is the length of the searched text, CR LF and colon included; stoull skips the blank
      // before the digits.
      size_t len = std::stoull(head_.substr(cl + 17));
      need(total + len);
      // If the connection ended early, the body is returned as far as it came.
      total = std::min(pending_.size(), total + len);
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      size_t pos = total;
      for (;;) {
        size_t lineEnd;
        while ((lineEnd = pending_.find("\r\n", pos)) == std::string::npos)
          if (!need(pending_.size() + 1)) return pending_;
        size_t size = std::stoull(pending_.substr(pos, lineEnd - pos), nullptr, 16);
        // Skips the size line, the data and the CR LF after it. For "5\r\nhello\r\n" the size line
        // ends at pos + 1, so pos moves on by 1 + 2 + 5 + 2 = 10.
        pos = lineEnd + 2 + size + 2;
        if (!need(pos)) return pending_;
        if (size == 0) break;
      }
      total = pos;
    } else {
      // With neither framing header the body runs to the end of the connection. readUntilClose
      // takes pending_ with it, header included, so appending to the emptied string restores the
      // whole response.
      std::string rest = readUntilClose();
      pending_ += rest;
      total = pending_.size();
    }
  }
  std::string response = pending_.substr(0, total);
  pending_.erase(0, total);
  return response;
}

// The limit applies to each wait, not to the whole read.
std::string Client::readUntilClose(std::chrono::milliseconds limit) {
  std::string out = std::move(pending_);
  pending_.clear();
  for (;;) {
    std::string more = readSome(limit);
    if (more.empty()) return out;
    out += more;
  }
}

bool Client::closedWithin(std::chrono::milliseconds limit) {
  if (!pending_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  // Peeking leaves an unexpected byte in the socket for a later read.
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string exchange(int port, std::string_view request) {
  Client c(port);
  c.send(request);
  c.shutdownWrite();
  return c.readUntilClose();
}

std::string maskDate(std::string response) {
  size_t pos = 0;
  while ((pos = response.find("\r\nDate: ", pos)) != std::string::npos) {
    // Searching from pos + 2 steps over the line's own leading CR LF.
    size_t end = response.find("\r\n", pos + 2);
    response.replace(pos + 8, end - (pos + 8), "X");
    pos += 8;
  }
  return response;
}

std::string bodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/logcaptureXXXXXX";
  fd_ = ::mkstemp(tmpl);
  path_ = tmpl;
  setLogFd(fd_);
}

LogCapture::~LogCapture() {
  // The log goes back to standard error, not to an earlier capture, so captures don't nest.
  setLogFd(2);
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string LogCapture::text() const {
  // Reads through a descriptor of its own, so the position of fd_, where the log is written,
  // doesn't move.
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::string all = text();
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    // "YYYY/MM/DD HH:MM:SS " prefix
    if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
        line[13] == ':' && line[16] == ':' && line[19] == ' ')
      out.push_back(line.substr(20));
    else
      out.push_back(line);  // continuation (a trace) or a malformed line: kept whole
  }
  return out;
}

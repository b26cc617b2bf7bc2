// Test harness: a real server on an ephemeral loopback port, raw socket clients, and a capture
// of the log.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/front/front.h"
#include "http/front/hand_over_rule.h"
#include "http/routing/answer.h"

class HttpServer;

// Serves `root` (through the real front, with routing done by the handler itself) on a free
// port until destroyed.
class TestServer {
 public:
  // With HAND_OVER_EVERY_HANDLER in the environment, every handler hands its loop over.
  explicit TestServer(Handler root);
  // `rule`, when given, decides when loops change hands (see hand_over_rule.h).
  TestServer(Handler root, const FrontOptions& options,
             std::shared_ptr<HandOverRule> rule = nullptr);
  ~TestServer();
  int port() const { return port_; }
  // The server's threads now: its loops', the watch's and spares'.
  size_t threadCount() const;
  Front& front();

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Whether HAND_OVER_EVERY_HANDLER is in the environment: the run in which every handler of
// every test server hands its loop to another thread, as one that runs too long does.
bool everyHandlerHandedOver();
// That run's rule (null in other runs), for a test whose server needs options of its own and
// should still run the hand-over way then.
std::shared_ptr<HandOverRule> handOverRuleFromEnvironment();

// A raw client over loopback.
class Client {
 public:
  // `receiveBuffer` > 0 sets the socket's receive buffer before connecting.
  explicit Client(int port, int receiveBuffer = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  // Half-closes the sending side.
  void shutdownWrite();
  // One response: status line and header, then the body by Content-Length or chunked coding
  // (left as sent, chunk framing included), or up to the end of the connection. For answers
  // to HEAD pass `head` = true so no body is read.
  std::string readAnswer(bool head = false);
  // Everything up to the end of the connection (or `limit` of waiting without a byte).
  std::string readUntilClose(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the server closed the connection (EOF) within `limit`, without sending more.
  bool closedWithin(std::chrono::milliseconds limit);
  int fd() const { return fd_; }

 private:
  std::string readSome(std::chrono::milliseconds limit);
  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection: sends it, half-closes and returns all bytes received.
std::string exchange(int port, std::string_view request);

// Replaces the "Date: ..." line of a response by "Date: X" so responses compare byte for byte.
std::string maskDate(std::string response);

// Body of a response (after the empty line).
std::string bodyOf(const std::string& response);

// Redirects the log into a temporary file while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Log lines with the "YYYY/MM/DD HH:MM:SS " prefix removed (checked), line feeds dropped.
  std::vector<std::string> lines() const;
  // The whole log text as written.
  std::string text() const;

 private:
  int fd_ = -1;
  std::string path_;
};

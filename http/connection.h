// One accepted connection: its descriptor, the client's address kept as the socket gave it
// (formatted only when someone asks), the bytes received and not yet used, and the error of a
// failed write. A connection that waits between requests holds no buffer at all.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

class RequestReader;

// "host:port", with the host in brackets where asked (an IPv6 address).
std::string hostPort(const char* host, uint16_t port, bool brackets);

class Connection {
 public:
  static constexpr size_t kReadChunk = 4096;
  static constexpr size_t kFileChunk = 65536;

  // Takes ownership of `fd`. The peer address, when given, names the client in log lines.
  explicit Connection(int fd, const sockaddr* peer = nullptr, socklen_t peerLength = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // "1.2.3.4:5" or "[::1]:5" (IPv4 clients of the dual-stack socket show as IPv4); "" when
  // the peer is not an IP socket.
  std::string remoteAddr() const;

  // Unconsumed received bytes.
  std::string_view buffered() const { return std::string_view(in_).substr(inPos_); }
  void consume(size_t n);
  // Waits for more bytes (up to 4,096) and adds them to the buffer; false at end of input or
  // on error.
  bool receive();
  // Adds whatever has arrived without waiting, until `enough` bytes are buffered. False once the
  // input has ended (orderly close or error); true otherwise, also when nothing was there.
  bool receiveArrived(size_t enough);
  // The input has ended: the peer closed its side, or reading failed.
  bool inputEnded() const { return inputEnded_; }
  // Reading failed with an error (a reset, say) rather than the peer's orderly close.
  bool readError() const { return readError_; }
  // Waits until at least `n` bytes are buffered; false if the peer closed or reading failed.
  bool waitFor(size_t n);

  // Sends the pieces in order, all of them, with as few system calls as the kernel allows.
  // `more` tells the kernel that further bytes follow at once (a file after its header). Once a
  // write has failed every later one fails with the same error.
  bool send(std::initializer_list<std::string_view> pieces, bool more = false);
  // Bytes of an open file to the socket, read in pieces of kFileChunk. Returns the number sent;
  // stops early at the file's end, on a read failure or on a write failure.
  int64_t sendFile(int fileFd, int64_t offset, int64_t length);
  const Error& writeError() const { return writeError_; }
  void shutdownWrite();

  // Gives back buffer memory while the connection waits for its next request.
  void releaseIdleMemory();

  // Where the connection stands between reads: the head being read, if one has begun, and
  // what the request loop must remember from the request before.
  std::unique_ptr<RequestReader> reader;
  bool awaitingNext = false;  // a request has been answered; the next one has not begun
  bool lastWasPost = false;

  // Links of the list of connections that a waiting room holds.
  Connection* prev = nullptr;
  Connection* next = nullptr;
  // Set by the thread that registered the connection in a waiting room, once it no longer
  // touches it; taken by the thread that epoll wakes for it, which waits for it if need be.
  // The kernel orders the two threads; this makes the order visible to the thread sanitizer.
  std::atomic<bool> handedOver{false};

 private:
  bool addReceived(ssize_t n, int err);
  bool sendPieces(std::initializer_list<std::string_view> pieces, int flags);
  void setWriteError(int err);

  int fd_;
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } peer_{};
  sa_family_t peerFamily_ = AF_UNSPEC;
  bool inputEnded_ = false;
  bool readError_ = false;
  std::string in_;
  size_t inPos_ = 0;
  Error writeError_;
};

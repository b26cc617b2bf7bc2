// One accepted connection's descriptor, the client's address as the socket gave it (formatted
// only when a log line needs it), and the bytes received and not used yet. Nothing here waits:
// the event loop says when bytes may have arrived or room may have come.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

// "host:port", with the host in brackets where asked (an IPv6 address).
std::string hostPort(const char* host, uint16_t port, bool brackets);

class Socket {
 public:
  static constexpr size_t kReadChunk = 4096;

  // Takes ownership of `fd`. The peer address, when given, names the client in log lines.
  explicit Socket(int fd, const sockaddr* peer = nullptr, socklen_t peerLength = 0);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  // "1.2.3.4:5" or "[::1]:5" (IPv4 clients of the dual-stack socket show as IPv4); "" when
  // the peer is not an IP socket.
  std::string peerText() const;
  // The peer's address as accepted; null when none was given.
  const sockaddr* peer() const {
    return peerFamily_ == AF_UNSPEC ? nullptr : reinterpret_cast<const sockaddr*>(&peer_);
  }

  // Received bytes not used yet.
  std::string_view received() const { return std::string_view(in_).substr(inPos_); }
  void consume(size_t n);
  // Reads what has arrived, without waiting, until at least `enough` bytes are held or the
  // socket is empty (then readable is cleared until the loop sees new bytes).
  void receiveArrived(size_t enough);
  // The input has ended: the client closed its side, or reading failed.
  bool inputEnded() const { return inputEnded_; }
  // Reading failed with an error (a reset, say) rather than the client's orderly close.
  bool readError() const { return readError_; }
  // Reads and drops what has arrived, up to `limit` bytes, without waiting: a client that goes
  // on sending after its last answer then sees the end of the stream, not a reset.
  void dropArrived(size_t limit);
  // Gives back buffer memory while the connection waits for its next request (to the thread's
  // spares, for the next request that arrives).
  void releaseIdleMemory();
  void shutdownWrite();

  // The loop saw the client close its side (or the socket fail): reading goes on until it
  // finds the end, however short the reads before it.
  void hungUp() {
    hungUp_ = true;
    readable = true;
  }

  // Whether bytes may be waiting, and whether the socket may take more: set from the loop's
  // events, cleared when a call finds the socket empty or full.
  bool readable = false;
  bool writable = true;

 private:
  // One read without waiting: the bytes read, or 0 when the socket was empty (readable is
  // cleared) or the input ended.
  size_t readChunk(char* into, size_t size);
  void takeSpareMemory();

  int fd_;
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } peer_{};
  sa_family_t peerFamily_ = AF_UNSPEC;
  bool inputEnded_ = false;
  bool readError_ = false;
  bool hungUp_ = false;
  std::string in_;
  size_t inPos_ = 0;
};

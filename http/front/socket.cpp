#include "http/front/socket.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/spare_buffers.h"

std::string hostPort(const char* host, uint16_t port, bool brackets) {
  std::string text;
  if (brackets) text.push_back('[');
  text.append(host);
  if (brackets) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(port));
  return text;
}

Socket::Socket(int fd, const sockaddr* peer, socklen_t peerLength) : fd_(fd) {
  if (peer && peer->sa_family == AF_INET && peerLength >= sizeof(sockaddr_in)) {
    std::memcpy(&peer_.v4, peer, sizeof(sockaddr_in));
    peerFamily_ = AF_INET;
  } else if (peer && peer->sa_family == AF_INET6 && peerLength >= sizeof(sockaddr_in6)) {
    std::memcpy(&peer_.v6, peer, sizeof(sockaddr_in6));
    peerFamily_ = AF_INET6;
  }
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
  giveSpareInput(std::move(in_));
}

std::string Socket::peerText() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (peerFamily_ == AF_INET) {
    inet_ntop(AF_INET, &peer_.v4.sin_addr, host, sizeof host);
    return hostPort(host, ntohs(peer_.v4.sin_port), false);
  }
  if (peerFamily_ != AF_INET6) return {};
  if (IN6_IS_ADDR_V4MAPPED(&peer_.v6.sin6_addr)) {
    inet_ntop(AF_INET, &peer_.v6.sin6_addr.s6_addr[12], host, sizeof host);
    return hostPort(host, ntohs(peer_.v6.sin6_port), false);
  }
  inet_ntop(AF_INET6, &peer_.v6.sin6_addr, host, sizeof host);
  return hostPort(host, ntohs(peer_.v6.sin6_port), true);
}

void Socket::consume(size_t n) {
  inPos_ += n;
  if (inPos_ >= in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
}

size_t Socket::readChunk(char* into, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, into, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readable = false;
      return 0;
    }
    if (n <= 0) {
      inputEnded_ = true;
      readError_ = n < 0;
      return 0;
    }
    return static_cast<size_t>(n);
  }
}

void Socket::receiveArrived(size_t enough) {
  // Bytes land in a scratch area first, so the buffer grows by what arrived and no more: an
  // unfinished head costs its bytes, with the string's doubling (or a spare's size, at most a
  // usual head's) as the only slack.
  thread_local char scratch[kReadChunk];
  while (readable && !inputEnded_ && received().size() < enough) {
    const size_t n = readChunk(scratch, sizeof scratch);
    if (n == 0) return;
    if (inPos_ > 0 && inPos_ >= in_.size() / 2) {
      in_.erase(0, inPos_);  // used bytes at the front must not pile up
      inPos_ = 0;
    }
    if (in_.size() + n > in_.capacity() && in_.capacity() <= std::string().capacity())
      takeSpareMemory();
    in_.append(scratch, n);
    // A short read emptied the socket: the next bytes to arrive bring a new event. Not so the
    // end of the input, when the event that told of it has come already.
    if (n < sizeof scratch && !hungUp_) readable = false;
  }
}

void Socket::dropArrived(size_t limit) {
  std::string().swap(in_);
  inPos_ = 0;
  thread_local char scratch[kReadChunk];
  for (size_t dropped = 0; readable && !inputEnded_ && dropped < limit;) {
    const size_t n = readChunk(scratch, sizeof scratch);
    if (n == 0) return;
    dropped += n;
  }
}

// The buffer's bytes outgrow the string's own short area: a spare buffer, when the thread has
// one, takes them instead of memory from the heap.
void Socket::takeSpareMemory() {
  std::string spare = takeSpareInput();
  spare.append(received());
  in_.swap(spare);
  inPos_ = 0;
}

void Socket::releaseIdleMemory() {
  if (received().empty()) {
    std::string held;
    held.swap(in_);
    inPos_ = 0;
    giveSpareInput(std::move(held));
  }
}

void Socket::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

#include "http/connection.h"

#include <arpa/inet.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "http/request_reader.h"

std::string hostPort(const char* host, uint16_t port, bool brackets) {
  std::string text;
  if (brackets) text.push_back('[');
  text.append(host);
  if (brackets) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(port));
  return text;
}

Connection::Connection(int fd, const sockaddr* peer, socklen_t peerLength) : fd_(fd) {
  if (peer && peer->sa_family == AF_INET && peerLength >= sizeof(sockaddr_in)) {
    std::memcpy(&peer_.v4, peer, sizeof(sockaddr_in));
    peerFamily_ = AF_INET;
  } else if (peer && peer->sa_family == AF_INET6 && peerLength >= sizeof(sockaddr_in6)) {
    std::memcpy(&peer_.v6, peer, sizeof(sockaddr_in6));
    peerFamily_ = AF_INET6;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Connection::remoteAddr() const {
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

void Connection::consume(size_t n) {
  inPos_ += n;
  if (inPos_ >= in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
}

// Notes the end of the input; false when it has ended. (Bytes land in a scratch area first, so
// the buffer grows by what arrived and no more: an unfinished head costs its bytes, with the
// string's doubling as the only slack.)
bool Connection::addReceived(ssize_t n, int err) {
  if (n > 0) return true;
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return true;
  inputEnded_ = true;
  readError_ = n < 0;
  return false;
}

bool Connection::receive() {
  if (inputEnded_) return false;
  thread_local char scratch[kReadChunk];
  ssize_t n;
  do {
    n = ::recv(fd_, scratch, sizeof scratch, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    addReceived(n, n < 0 ? errno : 0);
    return false;
  }
  if (inPos_ > 0 && inPos_ >= in_.size() / 2) {
    in_.erase(0, inPos_);  // consumed bytes at the front must not pile up
    inPos_ = 0;
  }
  in_.append(scratch, static_cast<size_t>(n));
  return true;
}

bool Connection::receiveArrived(size_t enough) {
  if (inputEnded_) return false;
  thread_local char scratch[kReadChunk];
  while (buffered().size() < enough) {
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return addReceived(n, n < 0 ? errno : 0);
    if (inPos_ > 0 && inPos_ >= in_.size() / 2) {
      in_.erase(0, inPos_);
      inPos_ = 0;
    }
    in_.append(scratch, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof scratch) return true;  // the socket is empty now
  }
  return true;
}

bool Connection::waitFor(size_t n) {
  while (buffered().size() < n)
    if (!receive()) return false;
  return true;
}

void Connection::setWriteError(int err) {
  if (!writeError_) writeError_ = Error("write tcp " + remoteAddr() + ": " + errnoText(err));
}

bool Connection::send(std::initializer_list<std::string_view> pieces, bool more) {
  if (writeError_) return false;
  return sendPieces(pieces, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

bool Connection::sendPieces(std::initializer_list<std::string_view> pieces, int flags) {
  constexpr size_t kMaxPieces = 8;
  iovec iov[kMaxPieces];
  size_t count = 0;
  for (std::string_view p : pieces)
    if (!p.empty() && count < kMaxPieces)
      iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd_, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      setWriteError(errno);
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

int64_t Connection::sendFile(int fileFd, int64_t offset, int64_t length) {
  if (writeError_) return 0;
  // Read and sent in 64 KiB pieces rather than spliced with sendfile: measured on loopback, one
  // download runs about 1.5 times as fast this way, and many at once no slower.
  std::unique_ptr<char[]> chunk(new char[kFileChunk]);
  int64_t sent = 0;
  while (sent < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - sent, kFileChunk));
    ssize_t n = ::pread(fileFd, chunk.get(), want, static_cast<off_t>(offset + sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file ended early or could not be read: the body ends here
    if (!sendPieces({std::string_view(chunk.get(), static_cast<size_t>(n))}, MSG_NOSIGNAL)) break;
    sent += n;
  }
  return sent;
}

void Connection::releaseIdleMemory() {
  if (buffered().empty()) {
    std::string().swap(in_);
    inPos_ = 0;
  }
}

void Connection::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

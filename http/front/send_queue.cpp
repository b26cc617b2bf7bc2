#include "http/front/send_queue.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace {
// Byte pieces handed to the kernel in one call; any beyond go in the next round, none is lost.
constexpr size_t kGather = 16;
// The most of a file handed to the kernel in one call.
constexpr int64_t kFileSlice = 256 * 1024;
// Small pieces are joined to the one before, so a head and its body leave in one send.
constexpr size_t kJoinBelow = 4096;
}  // namespace

void SendQueue::append(std::string_view bytes) {
  if (bytes.empty()) return;
  bytes_ += bytes.size();
  if (!pieces_.empty() && !pieces_.back().file &&
      (bytes.size() < kJoinBelow || pieces_.back().bytes.size() < kJoinBelow)) {
    pieces_.back().bytes.append(bytes);
    return;
  }
  pieces_.emplace_back().bytes.assign(bytes);
}

void SendQueue::prepend(std::string head) {
  if (head.empty()) return;
  bytes_ += head.size();
  if (!pieces_.empty() && !pieces_.front().file && pieces_.front().done == 0 &&
      pieces_.front().bytes.size() < kJoinBelow) {
    head.append(pieces_.front().bytes);
    pieces_.front().bytes = std::move(head);
    return;
  }
  pieces_.emplace_front().bytes = std::move(head);
}

void SendQueue::appendFile(std::shared_ptr<const Descriptor> file, int64_t offset, int64_t length) {
  if (length <= 0) return;
  Piece& p = pieces_.emplace_back();
  p.file = std::move(file);
  p.offset = offset;
  p.left = length;
}

void SendQueue::clear() {
  pieces_.clear();
  bytes_ = 0;
}

SendQueue::Outcome SendQueue::sendTo(int socketFd) {
  while (!pieces_.empty()) {
    Outcome o =
        pieces_.front().file ? sendFileRange(socketFd, pieces_.front()) : sendBytes(socketFd);
    if (o != Outcome::Done) return o;
  }
  return Outcome::Done;
}

// The byte pieces at the front, gathered into one call; a file right behind them is announced
// so the kernel holds the last bytes back to join the file's first.
SendQueue::Outcome SendQueue::sendBytes(int socketFd) {
  iovec iov[kGather];
  size_t count = 0;
  for (const Piece& p : pieces_) {
    if (p.file || count == kGather) break;
    iov[count++] = iovec{const_cast<char*>(p.bytes.data()) + p.done, p.bytes.size() - p.done};
  }
  const bool fileNext = count < pieces_.size() && pieces_[count].file;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(socketFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (fileNext ? MSG_MORE : 0));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::Blocked : Outcome::Failed;
  auto left = static_cast<size_t>(n);
  bytes_ -= left;
  while (left > 0) {
    Piece& p = pieces_.front();
    size_t rest = p.bytes.size() - p.done;
    if (left < rest) {
      p.done += left;
      return Outcome::Blocked;  // a short send: the socket is full
    }
    left -= rest;
    pieces_.pop_front();
  }
  return Outcome::Done;
}

SendQueue::Outcome SendQueue::sendFileRange(int socketFd, Piece& p) {
  while (p.left > 0) {
    off_t offset = p.offset;
    ssize_t n = ::sendfile(socketFd, p.file->get(), &offset,
                           static_cast<size_t>(std::min(p.left, kFileSlice)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::Blocked;
      // EPIPE and resets mean the client has gone; anything else is the file's fault.
      return errno == EPIPE || errno == ECONNRESET ? Outcome::Failed : Outcome::FileEnded;
    }
    if (n == 0) return Outcome::FileEnded;
    p.offset += n;
    p.left -= n;
    fileBytesSent_ += static_cast<uint64_t>(n);
  }
  pieces_.pop_front();
  return Outcome::Done;
}

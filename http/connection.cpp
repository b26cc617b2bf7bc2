#include "http/connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::consume(size_t n) {
  inPos_ += n;
  if (inPos_ >= in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
}

bool Connection::receive() {
  if (readFailed_) return false;
  // Keep the buffer from growing without end when consumed bytes pile up at its front.
  if (inPos_ > 0 && inPos_ >= in_.size() / 2) {
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
  size_t old = in_.size();
  in_.resize(old + kReadChunk);
  ssize_t n;
  do {
    n = ::recv(fd_, in_.data() + old, kReadChunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    in_.resize(old);
    readFailed_ = true;
    readError_ = n < 0;
    return false;
  }
  in_.resize(old + static_cast<size_t>(n));
  return true;
}

bool Connection::waitFor(size_t n) {
  while (buffered().size() < n)
    if (!receive()) return false;
  return true;
}

void Connection::setWriteError(int err) {
  if (!writeError_) writeError_ = Error("write tcp " + remoteAddr_ + ": " + errnoText(err));
}

bool Connection::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      setWriteError(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Same policy as a buffered writer: fill the buffer, send it when full, and send a large
// write directly when the buffer is empty.
bool Connection::write(std::string_view bytes) {
  if (writeError_) return false;
  while (bytes.size() > kWriteBufferSize - out_.size()) {
    if (out_.empty()) return sendAll(bytes);
    size_t room = kWriteBufferSize - out_.size();
    out_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    if (!flush()) return false;
  }
  if (out_.capacity() < kWriteBufferSize) out_.reserve(kWriteBufferSize);
  out_.append(bytes);
  return true;
}

bool Connection::flush() {
  if (writeError_) return false;
  if (out_.empty()) return true;
  bool ok = sendAll(out_);
  out_.clear();
  return ok;
}

int64_t Connection::sendFile(int fileFd, int64_t offset, int64_t length) {
  if (!flush()) return 0;
  int64_t sent = 0;
  off_t off = static_cast<off_t>(offset);
  while (sent < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - sent, 1 << 30));
    ssize_t n = ::sendfile(fd_, fileFd, &off, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EINVAL || errno == ENOSYS) && !writeError_) {
        // A file the kernel cannot splice: copy it through a small buffer instead.
        sent += copyByReading(fileFd, off, length - sent);
        break;
      }
      switch (errno) {
        case EIO:
        case EINVAL:
        case EOVERFLOW:
        case ESPIPE:
        case EBADF:
        case ENOMEM:
        case EFAULT:
          break;  // the file could not be read: the body ends early
        default:
          setWriteError(errno);
      }
      break;
    }
    if (n == 0) break;  // the file ended before the length
    sent += n;
  }
  return sent;
}

int64_t Connection::copyByReading(int fileFd, int64_t offset, int64_t length) {
  std::string chunk(64 * 1024, '\0');
  int64_t copied = 0;
  while (copied < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - copied, chunk.size()));
    ssize_t n = ::pread(fileFd, chunk.data(), want, static_cast<off_t>(offset + copied));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!sendAll(std::string_view(chunk.data(), static_cast<size_t>(n)))) break;
    copied += n;
  }
  return copied;
}

void Connection::releaseIdleBuffers() {
  if (buffered().empty()) {
    std::string().swap(in_);
    inPos_ = 0;
  }
  if (out_.empty()) std::string().swap(out_);
  std::string().swap(responseBuffer_);
  std::string().swap(headerText_);
}

void Connection::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

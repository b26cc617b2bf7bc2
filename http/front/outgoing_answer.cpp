#include "http/front/outgoing_answer.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>

#include "base/decimal.h"
#include "base/log.h"
#include "base/spare_buffers.h"
#include "http/protocol/answer_head.h"
#include "http/protocol/http_date.h"

namespace {
// "<size in hex>\r\n" in a small fixed buffer.
struct ChunkLine {
  char text[24];
  size_t size;
  explicit ChunkLine(size_t n) {
    auto res = std::to_chars(text, text + 16, n, 16);
    res.ptr[0] = '\r';
    res.ptr[1] = '\n';
    size = static_cast<size_t>(res.ptr - text) + 2;
  }
  std::string_view view() const { return {text, size}; }
};

// The date changes once a second; each thread formats it once per second.
const std::string& currentHttpDate() {
  thread_local time_t formattedAt = -1;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != formattedAt) {
    text.clear();  // formatted into the same memory every second
    appendHttpDate(text, now);
    formattedAt = now;
  }
  return text;
}

void awaitSocket(Socket& socket, short events) {
  pollfd p{socket.fd(), events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  if (events & POLLIN) socket.readable = true;
  if (events & POLLOUT) socket.writable = true;
}
}  // namespace

OutgoingAnswer::OutgoingAnswer(Socket& socket, const Request& req, RequestBody& body,
                               bool expectContinue)
    : socket_(socket),
      req_(req),
      body_(body),
      buf_(takeSpareBuffer()),
      isHead_(req.method == "HEAD"),
      expectContinue_(expectContinue) {}

OutgoingAnswer::~OutgoingAnswer() {
  giveSpareBuffer(std::move(buf_));
}

void OutgoingAnswer::setStatus(int status) {
  if (status_ != 0) return;
  status_ = status;
  if (header_.has("Content-Length")) {
    const std::string_view cl = header_.get("Content-Length");
    if (std::optional<uint64_t> v = parseDecimal(cl, std::numeric_limits<int64_t>::max())) {
      declaredLength_ = static_cast<int64_t>(*v);
    } else {
      header_.del("Content-Length");
    }
  }
}

WriteResult OutgoingAnswer::checkWrite(int64_t length) {
  if (status_ == 0) setStatus(200);
  if (writeError_) return {0, writeError_};
  if (!bodyAllowed())
    return {0, Error("http: request method or response status code does not allow body")};
  if (declaredLength_ >= 0 && written_ + length > declaredLength_)
    return {0, Error("http: wrote more than the declared Content-Length")};
  return {};
}

WriteResult OutgoingAnswer::write(std::string_view bytes) {
  const auto total = static_cast<int64_t>(bytes.size());
  WriteResult check = checkWrite(total);
  if (check.err) return check;
  written_ += total;
  // Collect into the response buffer; when a write does not fit, fill it, pass it on, and pass
  // a write that is larger than the whole buffer straight on.
  while (bytes.size() > kBufferSize - buf_.size()) {
    if (buf_.empty()) {
      queueBody(bytes);
      bytes = {};
      break;
    }
    size_t room = kBufferSize - buf_.size();
    buf_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    queueBody(buf_);
    buf_.clear();
  }
  buf_.append(bytes);
  if (writeError_) return {0, writeError_};
  return {total, {}};
}

WriteResult OutgoingAnswer::writeMoved(std::string&& bytes) {
  // What fits the buffer joins it, so a small answer still leaves whole with its length.
  if (bytes.size() <= kBufferSize - buf_.size()) return write(bytes);
  const auto total = static_cast<int64_t>(bytes.size());
  WriteResult check = checkWrite(total);
  if (check.err) return check;
  written_ += total;
  if (!buf_.empty()) {
    queueBody(buf_);
    buf_.clear();
  }
  if (!committed_) commit();
  if (isHead_ || !bodyAllowed()) return {total, {}};
  const bool chunked = plan_.framing == Framing::Chunked;
  if (chunked) queue_.append(ChunkLine(bytes.size()).view());
  queue_.appendMoved(std::move(bytes));
  if (chunked) queue_.append("\r\n");
  if (writeError_) return {0, writeError_};
  return {total, {}};
}

WriteResult OutgoingAnswer::sendFile(int fd, int64_t offset, int64_t length) {
  return sendFrom(fd, nullptr, offset, length);
}

WriteResult OutgoingAnswer::sendFile(const std::shared_ptr<const Descriptor>& file, int64_t offset,
                                     int64_t length) {
  return sendFrom(file->get(), &file, offset, length);
}

WriteResult OutgoingAnswer::sendFrom(int fd, const std::shared_ptr<const Descriptor>* shared,
                                     int64_t offset, int64_t length) {
  if (length <= 0) return {0, {}};
  WriteResult check = checkWrite(length);
  if (check.err) return check;
  if (isHead_) {
    written_ += length;
    return {length, {}};
  }
  // A small piece joins the buffer, so a small answer still leaves in one send.
  if (!committed_ && length <= static_cast<int64_t>(kBufferSize - buf_.size())) {
    const auto got = static_cast<int64_t>(
        SendQueue::readFileBytes(buf_, fd, offset, static_cast<size_t>(length)));
    written_ += got;
    if (got != length) return {got, Error("unexpected EOF")};
    return {length, {}};
  }
  if (!committed_) commit();
  if (!buf_.empty()) {
    queueBody(buf_);
    buf_.clear();
  }
  // Small pieces are read now, while the bytes read in stay within the queue's limit; beyond
  // it (many small ranges) they are sent from the file, so the handler never waits.
  if (length <= static_cast<int64_t>(kSmallFile) &&
      queue_.bytesWaiting() + static_cast<size_t>(length) <= kQueueLimit)
    return queueSmallFile(fd, offset, static_cast<size_t>(length));
  return queueFileRange(fd, shared, offset, length);
}

WriteResult OutgoingAnswer::queueSmallFile(int fd, int64_t offset, size_t length) {
  const bool chunked = plan_.framing == Framing::Chunked;
  if (chunked) queue_.append(ChunkLine(length).view());
  const size_t got = queue_.appendFileBytes(fd, offset, length);
  written_ += static_cast<int64_t>(got);
  if (got < length) {
    bodyBroken_ = true;  // the framing no longer holds: the connection must end
    return {static_cast<int64_t>(got), Error("unexpected EOF")};
  }
  if (chunked) queue_.append("\r\n");
  if (writeError_) return {0, writeError_};
  return {static_cast<int64_t>(got), {}};
}

WriteResult OutgoingAnswer::queueFileRange(int fd, const std::shared_ptr<const Descriptor>* shared,
                                           int64_t offset, int64_t length) {
  const bool chunked = plan_.framing == Framing::Chunked;
  if (chunked) queue_.append(ChunkLine(static_cast<size_t>(length)).view());
  // The queue takes the range whole, or, out of descriptors, a piece read at once: then the
  // handler waits for the client before the next.
  for (int64_t done = 0; done < length;) {
    const int64_t took = shared ? queue_.takeFileRange(*shared, offset + done, length - done)
                                : queue_.takeFileRange(fd, offset + done, length - done);
    if (took == 0) {
      bodyBroken_ = true;
      break;
    }
    done += took;
    written_ += took;
    if (queue_.bytesWaiting() > kQueueLimit) waitForRoom();
    if (writeError_ || bodyBroken_) break;
  }
  if (bodyBroken_) return {0, Error("unexpected EOF")};
  if (chunked) queue_.append("\r\n");
  if (writeError_) return {0, writeError_};
  return {length, {}};
}

void OutgoingAnswer::queueBody(std::string_view bytes) {
  if (!committed_) commit();
  if (isHead_ || !bodyAllowed() || bytes.empty()) return;
  if (plan_.framing == Framing::Chunked) {
    queue_.append(ChunkLine(bytes.size()).view());
    queue_.append(bytes);
    queue_.append("\r\n");
  } else {
    queue_.append(bytes);
  }
  if (queue_.bytesWaiting() > kQueueLimit) waitForRoom();
}

void OutgoingAnswer::waitForRoom() {
  // The handler's log lines go before the answer's first byte.
  if (logLines_) logLines_->flush();
  while (queue_.bytesWaiting() > kQueueLimit && !writeError_ && !bodyBroken_) {
    if (drain_) {
      continueDrain();
      if (drain_) awaitSocket(socket_, POLLIN);
      continue;
    }
    switch (queue_.sendTo(socket_.fd())) {
      case SendQueue::Outcome::Done:
        return;
      case SendQueue::Outcome::Blocked:
        socket_.writable = false;
        awaitSocket(socket_, POLLOUT);
        break;
      case SendQueue::Outcome::TurnUsed:
        break;  // this thread waits for the socket alone: it takes no turns
      case SendQueue::Outcome::Failed:
        writeError_ = Error("write tcp " + socket_.peerText() + ": " + errnoText(errno));
        queue_.clear();
        return;
      case SendQueue::Outcome::FileEnded:
        bodyBroken_ = true;
        queue_.clear();
        return;
    }
  }
}

void OutgoingAnswer::gatherFacts() {
  facts_.http11 = req_.speaksHttp11();
  facts_.head = isHead_;
  facts_.keepAliveAsked = req_.header.hasToken("Connection", "keep-alive");
  facts_.closeAsked = req_.header.hasToken("Connection", "close");
  facts_.expectContinue = expectContinue_ && !body_.ended();
  facts_.ambiguousFraming = req_.ambiguousFraming;
  facts_.body = body_.declared() && !body_.ended() ? UnreadBody::Unread : UnreadBody::None;
  facts_.status = status_;
  facts_.handlerLengthField = header_.has("Content-Length");
  facts_.handlerLength = declaredLength_;
  facts_.handlerEncoding = header_.has("Transfer-Encoding");
  facts_.handlerConnection = header_.has("Connection");
  facts_.handlerConnectionClose = header_.get("Connection") == "close";
  facts_.handlerCloseToken = header_.hasToken("Connection", "close");
  facts_.closeSlowlyAsked = closeSlowlyAsked_;
  facts_.handlerDone = handlerDone_;
  facts_.buffered = static_cast<int64_t>(buf_.size());
}

void OutgoingAnswer::commit() {
  committed_ = true;
  gatherFacts();
  plan_ = planAnswer(facts_);
  if (plan_.drainFirst) {
    if (body_.remainingDeclared() >= kDrainAllowance) {
      facts_.body = UnreadBody::TooLarge;
      plan_ = planAnswer(facts_);
    } else {
      // The framing does not depend on how the drain ends, only the connection's fate does:
      // the body is laid out now, the head once the drain is over.
      drain_.emplace(body_, kDrainAllowance + 1);
      AnswerFacts drained = facts_;
      drained.body = UnreadBody::None;
      plan_ = planAnswer(drained);
    }
  }
  declaredLength_ = plan_.length;
  if (!drain_) {
    renderHead(header_);
    return;
  }
  waitingFields_ = std::make_unique<HeaderFields>(header_);
  continueDrain();
}

bool discardArrived(Socket& socket, RequestBody& body, BodyDiscard& discard) {
  for (;;) {
    socket.consume(discard.feed(socket.received()));
    if (discard.done()) return true;
    if (socket.inputEnded()) {
      body.inputEnded();
      return true;
    }
    if (!socket.readable) return false;
    socket.receiveArrived(socket.received().size() + 1);
  }
}

void OutgoingAnswer::continueDrain() {
  if (!drain_ || !discardArrived(socket_, body_, *drain_)) return;
  drain_.reset();
  facts_.body = body_.failed()  ? UnreadBody::Broken
                : body_.ended() ? UnreadBody::None
                                : UnreadBody::TooLarge;
  plan_ = planAnswer(facts_);
  renderHead(*waitingFields_);
  waitingFields_.reset();
}

void OutgoingAnswer::renderHead(const HeaderFields& fields) {
  std::string head = takeSpareBuffer();
  // Room for the fields and the small body that usually joins the head.
  head.reserve(256 + (handlerDone_ ? buf_.size() : 0));
  appendAnswerHead(head, plan_, facts_.http11, status_, fields, currentHttpDate());
  queue_.prepend(std::move(head));
}

void OutgoingAnswer::finish() {
  if (status_ == 0) setStatus(200);
  handlerDone_ = true;
  if (!committed_) commit();
  if (!isHead_ && bodyAllowed() && !buf_.empty()) queueBody(buf_);
  // An answer waiting for a slow client keeps no buffer: the next answer may use it.
  giveSpareBuffer(std::move(buf_));
  buf_ = std::string();
  if (plan_.framing == Framing::Chunked && !bodyBroken_ && !isHead_ && bodyAllowed())
    queue_.append("0\r\n\r\n");
}

void OutgoingAnswer::abandon() {
  buf_.clear();
  if (drain_) {
    // Nothing committed has been laid out before its head: all of it is lost.
    drain_.reset();
    queue_.clear();
  }
}

Fate OutgoingAnswer::fate() const {
  bool wroteAsDeclared = !bodyBroken_ && (isHead_ || declaredLength_ < 0 || !bodyAllowed() ||
                                          written_ == declaredLength_);
  return connectionFate(plan_, wroteAsDeclared, static_cast<bool>(writeError_),
                        body_.declared() && !body_.ended());
}

#include "http/front/outgoing_answer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>

#include "base/decimal.h"
#include "base/log.h"
#include "base/text.h"
#include "http/protocol/http_date.h"
#include "http/protocol/status_line.h"

namespace {
void appendNumber(std::string& out, int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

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

// Field values go out on one line, without blanks or tabs at either end.
void appendFieldValue(std::string& out, std::string_view v) {
  for (char c : trimSpacesTabsAndLineEnds(v)) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// The date changes once a second; each thread formats it once per second.
const std::string& currentHttpDate() {
  thread_local time_t formattedAt = -1;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != formattedAt) {
    text = formatHttpDate(now);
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
      isHead_(req.method == "HEAD"),
      expectContinue_(expectContinue) {}

void OutgoingAnswer::setStatus(int status) {
  if (status_ != 0) return;
  status_ = status;
  if (const std::string* cl = header_.find("Content-Length")) {
    if (std::optional<uint64_t> v = parseDecimal(*cl, std::numeric_limits<int64_t>::max())) {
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
  if (length <= 0) return {0, {}};
  WriteResult check = checkWrite(length);
  if (check.err) return check;
  if (isHead_) {
    written_ += length;
    return {length, {}};
  }
  // A small piece joins the buffer, so a small answer still leaves in one send.
  if (!committed_ && length <= static_cast<int64_t>(kBufferSize - buf_.size())) {
    size_t old = buf_.size();
    buf_.resize(old + static_cast<size_t>(length));
    ssize_t n = ::pread(fd, buf_.data() + old, static_cast<size_t>(length), offset);
    buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    written_ += std::max<ssize_t>(n, 0);
    if (n != length) return {std::max<int64_t>(n, 0), Error("unexpected EOF")};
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
  return queueFileRange(fd, offset, length);
}

WriteResult OutgoingAnswer::queueSmallFile(int fd, int64_t offset, size_t length) {
  std::string bytes;
  if (plan_.framing == Framing::Chunked) bytes.append(ChunkLine(length).view());
  const size_t start = bytes.size();
  bytes.resize(start + length);
  ssize_t n;
  do {
    n = ::pread(fd, bytes.data() + start, length, offset);
  } while (n < 0 && errno == EINTR);
  const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  bytes.resize(start + got);
  written_ += static_cast<int64_t>(got);
  if (got < length)
    bodyBroken_ = true;  // the framing no longer holds: the connection must end
  else if (plan_.framing == Framing::Chunked)
    bytes.append("\r\n");
  queue_.appendOwned(std::move(bytes));
  if (got < length) return {static_cast<int64_t>(got), Error("unexpected EOF")};
  if (writeError_) return {0, writeError_};
  return {static_cast<int64_t>(got), {}};
}

std::shared_ptr<const Descriptor> OutgoingAnswer::ownCopy(int fd) {
  // The handler closes its descriptor when it returns; the queue keeps a copy of its own. One
  // answer sends ranges of one file, so the copy made for the first serves the others.
  if (fd == lastFd_ && lastCopy_) return lastCopy_;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  lastFd_ = fd;
  lastCopy_ = std::make_shared<const Descriptor>(copy);
  return lastCopy_;
}

WriteResult OutgoingAnswer::queueFileRange(int fd, int64_t offset, int64_t length) {
  const bool chunked = plan_.framing == Framing::Chunked;
  if (chunked) queue_.append(ChunkLine(static_cast<size_t>(length)).view());
  if (std::shared_ptr<const Descriptor> copy = ownCopy(fd)) {
    queue_.appendFile(std::move(copy), offset, length);
    written_ += length;
  } else {
    // Out of descriptors: the bytes are read here, and the handler waits for the client.
    std::string piece;
    for (int64_t done = 0; done < length && !writeError_ && !bodyBroken_;) {
      piece.resize(static_cast<size_t>(std::min<int64_t>(length - done, 65536)));
      ssize_t n = ::pread(fd, piece.data(), piece.size(), offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        bodyBroken_ = true;
        break;
      }
      queue_.append(std::string_view(piece.data(), static_cast<size_t>(n)));
      done += n;
      written_ += n;
      if (queue_.bytesWaiting() > kQueueLimit) waitForRoom();
    }
    if (bodyBroken_) return {0, Error("unexpected EOF")};
  }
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
  // This answer's log lines go before its first byte.
  flushCollectedLogLines();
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
  dropFramingFields();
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

void OutgoingAnswer::dropFramingFields() {
  if (status_ == 304) {
    header_.del("Content-Type");
    header_.del("Content-Length");
  } else if (!bodyAllowed()) {
    header_.del("Content-Length");
  }
  header_.del("Transfer-Encoding");  // the front alone frames the body
  if (plan_.framing == Framing::Chunked) header_.del("Content-Length");
}

void OutgoingAnswer::renderHead(HeaderFields& fields) {
  if (plan_.dropHandlerConnection) fields.del("Connection");
  // The head: status line, the handler's fields by name, then the front's own.
  std::string head;
  // Room for the fields and the small body that usually joins the head.
  head.reserve(256 + (handlerDone_ ? buf_.size() : 0));
  appendStatusLine(head, facts_.http11, status_);
  // The usual few fields are sorted in place on the stack; only a long list takes memory.
  const auto& all = fields.fields();
  std::array<const HeaderField*, 16> few;
  std::vector<const HeaderField*> many;
  const HeaderField** sorted = few.data();
  if (all.size() > few.size()) {
    many.resize(all.size());
    sorted = many.data();
  }
  for (size_t i = 0; i < all.size(); ++i) sorted[i] = &all[i];
  std::stable_sort(sorted, sorted + all.size(),
                   [](const HeaderField* a, const HeaderField* b) { return a->name < b->name; });
  for (size_t i = 0; i < all.size(); ++i) {
    head.append(sorted[i]->name).append(": ");
    appendFieldValue(head, sorted[i]->value);
    head.append("\r\n");
  }
  if (!fields.has("Date")) head.append("Date: ").append(currentHttpDate()).append("\r\n");
  if (plan_.frontSetsLength) {
    head.append("Content-Length: ");
    appendNumber(head, plan_.length);
    head.append("\r\n");
  }
  if (!plan_.connection.empty())
    head.append("Connection: ").append(plan_.connection).append("\r\n");
  if (plan_.framing == Framing::Chunked) head.append("Transfer-Encoding: chunked\r\n");
  head.append("\r\n");
  queue_.prepend(std::move(head));
}

void OutgoingAnswer::finish() {
  if (status_ == 0) setStatus(200);
  handlerDone_ = true;
  if (!committed_) commit();
  if (!isHead_ && bodyAllowed() && !buf_.empty()) queueBody(buf_);
  std::string().swap(buf_);  // an answer waiting for a slow client keeps no buffer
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

Fate OutgoingAnswer::fate(bool cutOff) const {
  bool wroteAsDeclared =
      !bodyBroken_ && !cutOff &&
      (isHead_ || declaredLength_ < 0 || !bodyAllowed() || written_ == declaredLength_);
  return connectionFate(plan_, wroteAsDeclared, static_cast<bool>(writeError_),
                        body_.declared() && !body_.ended());
}

#include "http/response.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "http/http_date.h"
#include "http/status_line.h"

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
  size_t b = 0, e = v.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  for (size_t i = b; i < e; ++i) out.push_back(v[i] == '\r' || v[i] == '\n' ? ' ' : v[i]);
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
}  // namespace

Response::Response(Connection& conn, const Request& req, RequestBody& body, bool expectContinue)
    : conn_(conn),
      req_(req),
      body_(body),
      isHead_(req.method == "HEAD"),
      expectContinue_(expectContinue) {}

void Response::sendStatus(int status) {
  if (status_ != 0) return;
  status_ = status;
  if (const std::string* cl = header_.find("Content-Length")) {
    int64_t v = -1;
    auto res = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (res.ec == std::errc() && res.ptr == cl->data() + cl->size() && v >= 0) {
      declaredLength_ = v;
    } else {
      header_.del("Content-Length");
    }
  }
}

WriteResult Response::checkWrite(int64_t length) {
  if (status_ == 0) sendStatus(200);
  if (conn_.writeError()) return {0, conn_.writeError()};
  if (!bodyAllowed())
    return {0, Error("http: request method or response status code does not allow body")};
  if (declaredLength_ >= 0 && written_ + length > declaredLength_)
    return {0, Error("http: wrote more than the declared Content-Length")};
  return {};
}

WriteResult Response::write(std::string_view bytes) {
  const auto total = static_cast<int64_t>(bytes.size());
  WriteResult check = checkWrite(total);
  if (check.err) return check;
  written_ += total;
  // Collect into the response buffer; when a write does not fit, fill it, pass it on, and send
  // a write that is larger than the whole buffer straight through.
  while (bytes.size() > kBufferSize - buf_.size()) {
    if (buf_.empty()) {
      if (!passOn(bytes)) return {0, conn_.writeError()};
      return {total, {}};
    }
    size_t room = kBufferSize - buf_.size();
    buf_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    bool ok = passOn(buf_);
    buf_.clear();
    if (!ok) return {0, conn_.writeError()};
  }
  if (buf_.capacity() < kBufferSize) buf_.reserve(kBufferSize);
  buf_.append(bytes);
  return {total, {}};
}

WriteResult Response::sendFile(int fd, int64_t offset, int64_t length) {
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
  if (length <= static_cast<int64_t>(kSmallFile) && plan_.framing != Framing::Chunked &&
      bodyAllowed())
    return sendSmallFile(fd, offset, static_cast<size_t>(length));
  // The head, the buffered bytes and a chunk's size line go first, held back by the kernel
  // until the file's bytes join them.
  if (!buf_.empty()) {
    bool ok = passOn(buf_, true);
    buf_.clear();
    if (!ok) return {0, conn_.writeError()};
  }
  if (plan_.framing == Framing::Chunked)
    pending_.append(ChunkLine(static_cast<size_t>(length)).view());
  if (!pending_.empty()) {
    bool ok = conn_.send({pending_}, true);
    pending_.clear();
    if (!ok) return {0, conn_.writeError()};
  }
  int64_t sent = conn_.sendFile(fd, offset, length);
  written_ += sent;
  if (sent < length) {
    bodyBroken_ = true;  // the framing no longer holds: the connection must end
    if (conn_.writeError()) return {sent, conn_.writeError()};
    return {sent, Error("unexpected EOF")};
  }
  if (plan_.framing == Framing::Chunked) pending_.append("\r\n");
  return {sent, {}};
}

WriteResult Response::sendSmallFile(int fd, int64_t offset, size_t length) {
  // Read rather than spliced, so the head and the bytes leave in one send: for a few pages that
  // costs less than telling the kernel to hold the head back for the file.
  thread_local char chunk[kSmallFile];
  ssize_t n;
  do {
    n = ::pread(fd, chunk, length, offset);
  } while (n < 0 && errno == EINTR);
  const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  bool ok = conn_.send({pending_, buf_, std::string_view(chunk, got)});
  pending_.clear();
  buf_.clear();
  if (!ok) return {0, conn_.writeError()};
  written_ += static_cast<int64_t>(got);
  if (got < length) {
    bodyBroken_ = true;  // the framing no longer holds: the connection must end
    return {static_cast<int64_t>(got), Error("unexpected EOF")};
  }
  return {static_cast<int64_t>(got), {}};
}

bool Response::passOn(std::string_view bytes, bool more) {
  if (!committed_) commit();
  if (isHead_ || !bodyAllowed() || bytes.empty()) {
    return true;  // the head stays pending until the answer ends or a body byte may go
  }
  bool ok;
  if (plan_.framing == Framing::Chunked) {
    ok = conn_.send({pending_, ChunkLine(bytes.size()).view(), bytes, "\r\n"}, more);
  } else {
    ok = conn_.send({pending_, bytes}, more);
  }
  pending_.clear();
  return ok;
}

void Response::commit() {
  committed_ = true;
  const bool http11 = req_.speaksHttp11();

  AnswerFacts facts;
  facts.http11 = http11;
  facts.head = isHead_;
  facts.keepAliveAsked = req_.header.hasToken("Connection", "keep-alive");
  facts.closeAsked = req_.header.hasToken("Connection", "close");
  facts.expectContinue = expectContinue_ && !body_.ended();
  facts.ambiguousFraming = req_.ambiguousFraming;
  facts.body = body_.declared() && !body_.ended() ? UnreadBody::Unread : UnreadBody::None;
  facts.status = status_;
  facts.handlerLengthField = header_.has("Content-Length");
  facts.handlerLength = declaredLength_;
  facts.handlerEncoding = header_.has("Transfer-Encoding");
  facts.handlerConnection = header_.has("Connection");
  facts.handlerConnectionClose = header_.get("Connection") == "close";
  facts.handlerCloseToken = header_.hasToken("Connection", "close");
  facts.closeSlowlyAsked = closeSlowlyAsked_;
  facts.handlerDone = handlerDone_;
  facts.buffered = static_cast<int64_t>(buf_.size());
  plan_ = planAnswer(facts);
  if (plan_.drainFirst) {
    facts.body = drainBeforeAnswer(body_);
    plan_ = planAnswer(facts);
  }
  declaredLength_ = plan_.length;

  if (status_ == 304) {
    header_.del("Content-Type");
    header_.del("Content-Length");
    header_.del("Transfer-Encoding");
  } else if (!bodyAllowed()) {
    header_.del("Content-Length");
  }
  header_.del("Transfer-Encoding");  // the front alone frames the body
  if (plan_.framing == Framing::Chunked) header_.del("Content-Length");
  if (plan_.dropHandlerConnection) header_.del("Connection");

  // The head: status line, the handler's fields by name, then the front's own.
  std::string& head = pending_;
  head.clear();
  appendStatusLine(head, http11, status_);
  std::vector<const HeaderField*> fields;
  fields.reserve(header_.fields().size());
  for (const auto& f : header_.fields()) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(),
                   [](const HeaderField* a, const HeaderField* b) { return a->name < b->name; });
  for (const HeaderField* f : fields) {
    head.append(f->name).append(": ");
    appendFieldValue(head, f->value);
    head.append("\r\n");
  }
  if (!header_.has("Date")) head.append("Date: ").append(currentHttpDate()).append("\r\n");
  if (plan_.frontSetsLength) {
    head.append("Content-Length: ");
    appendNumber(head, plan_.length);
    head.append("\r\n");
  }
  if (!plan_.connection.empty())
    head.append("Connection: ").append(plan_.connection).append("\r\n");
  if (plan_.framing == Framing::Chunked) head.append("Transfer-Encoding: chunked\r\n");
  head.append("\r\n");
}

void Response::finish() {
  if (status_ == 0) sendStatus(200);
  handlerDone_ = true;
  if (!committed_) commit();
  const bool body = !isHead_ && bodyAllowed() && !buf_.empty();
  const bool chunked = plan_.framing == Framing::Chunked && !bodyBroken_;
  std::string_view end = chunked && !isHead_ && bodyAllowed() ? "0\r\n\r\n" : "";
  if (body && plan_.framing == Framing::Chunked) {
    conn_.send({pending_, ChunkLine(buf_.size()).view(), buf_, "\r\n", end});
  } else {
    conn_.send({pending_, body ? std::string_view(buf_) : std::string_view(), end});
  }
  pending_.clear();
  buf_.clear();
}

void Response::abandon() {
  if (committed_ && !pending_.empty()) conn_.send({pending_});
  pending_.clear();
}

Fate Response::fate() const {
  bool wroteAsDeclared = !bodyBroken_ && (isHead_ || declaredLength_ < 0 || !bodyAllowed() ||
                                          written_ == declaredLength_);
  return connectionFate(plan_, wroteAsDeclared, static_cast<bool>(conn_.writeError()),
                        body_.declared() && !body_.ended());
}

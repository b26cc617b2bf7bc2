#include "http/response.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "http/http_date.h"

namespace {
constexpr int64_t kMaxDrain = 262144;  // unread bodies this large close the connection

bool statusAllowsBody(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

void appendNumber(std::string& out, int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void appendHex(std::string& out, size_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, res.ptr);
}

// Field values go out on one line, without blanks or tabs at either end.
void appendFieldValue(std::string& out, std::string_view v) {
  size_t b = 0, e = v.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  for (size_t i = b; i < e; ++i) out.push_back(v[i] == '\r' || v[i] == '\n' ? ' ' : v[i]);
}
}  // namespace

Response::Response(Connection& conn, const Request& req, RequestBody& body, bool expectContinue)
    : conn_(conn),
      req_(req),
      body_(body),
      buf_(conn.responseBuffer()),
      isHead_(req.method == "HEAD"),
      expectContinue_(expectContinue) {
  buf_.clear();
}

bool Response::bodyAllowed() const {
  return statusAllowsBody(status_);
}

void Response::writeHeader(int status) {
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
  if (status_ == 0) writeHeader(200);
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
      if (!writeFramed(bytes)) return {0, conn_.writeError()};
      return {total, {}};
    }
    size_t room = kBufferSize - buf_.size();
    buf_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    bool ok = writeFramed(buf_);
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
  if (!buf_.empty()) {
    bool ok = writeFramed(buf_);
    buf_.clear();
    if (!ok) return {0, conn_.writeError()};
  }
  if (chunking_) {
    std::string size;
    appendHex(size, static_cast<size_t>(length));
    size.append("\r\n");
    if (!conn_.write(size)) return {0, conn_.writeError()};
  }
  int64_t sent = conn_.sendFile(fd, offset, length);
  written_ += sent;
  if (sent < length) {
    bodyBroken_ = true;  // the framing no longer holds: the connection must end
    if (conn_.writeError()) return {sent, conn_.writeError()};
    return {sent, Error("unexpected EOF")};
  }
  if (chunking_ && !conn_.write("\r\n")) return {sent, conn_.writeError()};
  return {sent, {}};
}

// Passes body bytes to the connection, committing the header first and framing chunks.
bool Response::writeFramed(std::string_view bytes) {
  if (!committed_) commit();
  if (isHead_ || !bodyAllowed()) return true;
  if (bytes.empty()) return true;
  if (chunking_) {
    std::string size;
    appendHex(size, bytes.size());
    size.append("\r\n");
    if (!conn_.write(size)) return false;
    if (!conn_.write(bytes)) return false;
    return conn_.write("\r\n");
  }
  return conn_.write(bytes);
}

void Response::commit() {
  committed_ = true;
  const bool http11 = req_.atLeast(1, 1);
  std::string frontConnection;  // "Connection" added by the front
  std::string frontLength;      // "Content-Length" added by the front

  // Automatic length, once the whole body is known to be in the buffer.
  if (handlerDone_ && !header_.has("Content-Length") && !header_.has("Transfer-Encoding") &&
      bodyAllowed() && (!isHead_ || !buf_.empty())) {
    declaredLength_ = static_cast<int64_t>(buf_.size());
    appendNumber(frontLength, declaredLength_);
  }

  // HTTP/1.0 keep-alive, or closing for HTTP/1.0 and "Connection: close".
  const bool wants10KeepAlive = !http11 && req_.header.hasToken("Connection", "keep-alive");
  if (wants10KeepAlive && (isHead_ || declaredLength_ >= 0 || !bodyAllowed())) {
    if (!header_.has("Connection")) frontConnection = "keep-alive";
  } else if (!http11 || req_.header.hasToken("Connection", "close")) {
    closeAfterReply_ = true;
  }
  if (header_.get("Connection") == "close") closeAfterReply_ = true;
  if (req_.ambiguousFraming) closeAfterReply_ = true;
  if (expectContinue_ && !body_.ended()) closeAfterReply_ = true;

  // Drain an unread body so the connection can carry the next request.
  if (body_.declared() && !body_.ended() && !closeAfterReply_ && !expectContinue_) {
    bool tooBig = false;
    int64_t remaining = body_.remainingDeclared();
    if (remaining >= kMaxDrain) {
      tooBig = true;
    } else {
      body_.discard(kMaxDrain + 1);
      if (body_.failed()) {
        closeAfterReply_ = true;
      } else if (!body_.ended()) {
        tooBig = true;
      }
    }
    if (tooBig) {
      closeAfterReply_ = true;
      closeSlowly_ = true;
      header_.del("Connection");
      frontConnection = "close";
    }
  }

  if (status_ == 304) {
    header_.del("Content-Type");
    header_.del("Content-Length");
    header_.del("Transfer-Encoding");
  } else if (!bodyAllowed()) {
    header_.del("Content-Length");
    header_.del("Transfer-Encoding");
  }

  std::string date;
  if (!header_.has("Date")) date = formatHttpDate(time(nullptr));

  std::string frontEncoding;
  if (isHead_ || !bodyAllowed()) {
    header_.del("Transfer-Encoding");
  } else if (declaredLength_ >= 0) {
    header_.del("Transfer-Encoding");
  } else if (http11) {
    chunking_ = true;
    frontEncoding = "chunked";
    header_.del("Transfer-Encoding");
    header_.del("Content-Length");
  } else {
    closeAfterReply_ = true;  // the body runs to the end of the connection
    header_.del("Transfer-Encoding");
  }

  if (closeAfterReply_ && !header_.hasToken("Connection", "close")) {
    header_.del("Connection");
    if (frontConnection == "keep-alive") frontConnection.clear();  // never promise and close
    if (http11) frontConnection = "close";
  }

  // The header: status line, the handler's fields by name, then the front's own.
  std::string& head = conn_.headerText();
  head.clear();
  head.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(head, status_);
  head.push_back(' ');
  head.append(reasonPhrase(status_));
  head.append("\r\n");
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
  if (!date.empty()) head.append("Date: ").append(date).append("\r\n");
  if (!frontLength.empty()) head.append("Content-Length: ").append(frontLength).append("\r\n");
  if (!frontConnection.empty()) head.append("Connection: ").append(frontConnection).append("\r\n");
  if (!frontEncoding.empty())
    head.append("Transfer-Encoding: ").append(frontEncoding).append("\r\n");
  head.append("\r\n");
  conn_.write(head);
}

void Response::finish() {
  if (status_ == 0) writeHeader(200);
  handlerDone_ = true;
  if (!committed_) commit();
  if (!buf_.empty()) {
    writeFramed(buf_);
    buf_.clear();
  }
  if (chunking_ && !bodyBroken_) conn_.write("0\r\n\r\n");
  conn_.flush();
}

bool Response::keepConnection() const {
  if (closeAfterReply_ || bodyBroken_) return false;
  if (!isHead_ && declaredLength_ >= 0 && bodyAllowed() && written_ != declaredLength_)
    return false;
  if (conn_.writeError()) return false;
  if (body_.declared() && !body_.ended()) return false;
  return true;
}

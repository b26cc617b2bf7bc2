#include "http/protocol/request_reader.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/char_classes.h"
#include "base/decimal.h"
#include "base/text.h"
#include "http/protocol/authority.h"
#include "http/protocol/field_queries.h"
#include "http/protocol/spare_requests.h"
#include "http/protocol/url.h"

namespace {
// A kept connection reads its next request only once this many bytes have come, so a lone
// line end or two left over from the request before is not mistaken for a request.
constexpr size_t kNextRequestBytes = 4;
// After a POST, old clients send a line end the body did not count; at most this many line-end
// bytes before the next request line are skipped.
constexpr size_t kStrayLineEnds = 4;

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// "HTTP/x.y" with one digit each side.
bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (!isDigit(v[5]) || !isDigit(v[7])) return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// Content-Length: digits only (leading zeros too), fits in 63 bits.
bool parseContentLength(std::string_view s, int64_t& out) {
  const std::optional<uint64_t> n =
      parseDecimal(trimSpacesAndTabs(s), std::numeric_limits<int64_t>::max());
  if (!n) return false;
  out = static_cast<int64_t>(*n);
  return true;
}

}  // namespace

// True for a field that is noted only, not kept.
bool RequestReader::noteField(std::string_view name, std::string_view value, FieldFacts& f) {
  if (equalsIgnoreCase(name, "Host")) {
    if (f.hosts++ == 0) f.host = value;
    return true;
  }
  if (equalsIgnoreCase(name, "Transfer-Encoding")) {
    if (f.encodings++ == 0) f.encoding = value;
    return true;
  }
  if (equalsIgnoreCase(name, "Content-Length")) {
    if (f.lengths++ == 0) f.length = value;
    if (trimSpacesAndTabs(value) != trimSpacesAndTabs(f.length)) f.lengthsDiffer = true;
  }
  return false;
}

bool parseRequestTarget(std::string_view method, std::string_view target, Request& req) {
  if (target.empty()) return false;
  for (unsigned char c : target)
    if (!isFieldVchar(c)) return false;
  if (target == "*") {
    req.path.assign(1, '*');
    req.sentPath.assign(1, '*');
    return true;
  }
  std::string_view rest = target;
  bool authorityForm = method == "CONNECT" && target.front() != '/';
  bool hasScheme = false;
  if (!authorityForm && rest.front() != '/') {
    size_t i = 0;
    while (i < rest.size() && (i == 0 ? isAlpha(rest[i]) : isSchemeChar(rest[i]))) ++i;
    if (i == 0 || i >= rest.size() || rest[i] != ':') return false;  // relative: not for a request
    hasScheme = true;
    rest.remove_prefix(i + 1);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    req.query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (authorityForm || (hasScheme && rest.substr(0, 2) == "//")) {
    if (!authorityForm) rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!isValidAuthority(authority)) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (hasScheme && (rest.empty() || rest.front() != '/')) {
    return true;  // opaque form ("scheme:rest"): no path
  }
  if (!percentDecodeInto(rest, req.path)) return false;
  req.sentPath.assign(rest);
  return true;
}

bool RequestReader::parseRequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!parseVersion(version, req_->versionMajor, req_->versionMinor)) return false;
  if (!isToken(method)) return false;
  req_->method.assign(method);
  req_->target.assign(target);
  return parseRequestTarget(method, target, *req_);
}

// Splits a header line into its name and its value without blanks at either end.
void splitHeaderLine(std::string_view line, std::string_view& name, std::string_view& value) {
  size_t colon = line.find(':');
  name = line.substr(0, colon);
  value = trimSpacesAndTabs(line.substr(colon + 1));
}

bool RequestReader::checkHeaderLine(std::string_view line) {
  // A line that begins with a blank (an obsolete folded continuation) is read like any other;
  // its name then holds a blank and the request is refused.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name, value;
  splitHeaderLine(line, name, value);
  for (unsigned char c : name) {
    if (c == ' ') {
      blankInName_ = true;  // read as it is, refused once the head is complete
    } else if (!isTokenChar(c)) {
      return false;
    }
  }
  for (unsigned char c : value)
    if (!isFieldValueChar(c)) return false;
  return true;
}

// The header section has been checked line by line; now its fields are noted as positions in
// one copy of it, and what the framing and host checks need is noted on the way. "Host" and
// "Transfer-Encoding" are not kept: the request holds what they say.
void RequestReader::gatherFields(std::string_view section, FieldFacts& facts) {
  RequestFields& fields = req_->header;
  fields.adoptText(section);
  size_t at = 0;
  while (at < section.size()) {
    size_t nl = section.find('\n', at);
    std::string_view line = section.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view name, value;
    splitHeaderLine(line, name, value);
    at = nl + 1;
    if (noteField(name, value, facts)) continue;
    fields.addAt(static_cast<size_t>(name.data() - section.data()), name.size(),
                 static_cast<size_t>(value.data() - section.data()), value.size());
  }
}

HeadRead RequestReader::read(std::string_view received, bool inputEnded, bool readError) {
  HeadRead out;
  if (!begun_) {
    if (awaitingNext_ && received.size() < kNextRequestBytes) {
      out.kind = inputEnded ? HeadRead::Kind::Close : HeadRead::Kind::NeedBytes;
      return out;
    }
    out.consumed = skipBeforeHead(received);
    received.remove_prefix(out.consumed);
    begin();
  }
  switch (feed(received)) {
    case Status::Done:
      out.kind = HeadRead::Kind::Request;
      out.consumed += consumed_;
      return out;
    case Status::Failed:
      break;
    case Status::NeedMore:
      if (!inputEnded) return out;
      // Closed between requests, or reading failed: no answer. Closed within a head: 400.
      if (readError || received.empty()) {
        out.kind = HeadRead::Kind::Close;
        return out;
      }
      failure_ = ReadFailure::Malformed;
      break;
  }
  out.kind = HeadRead::Kind::EarlyAnswer;
  out.failure = failure_;
  out.early = earlyAnswer(failure_);
  return out;
}

size_t RequestReader::skipBeforeHead(std::string_view received) const {
  size_t n = 0;
  if (awaitingNext_ && lastWasPost_) {
    while (n < kStrayLineEnds && n < received.size() &&
           (received[n] == '\r' || received[n] == '\n'))
      ++n;
  }
  return n;
}

void RequestReader::begin() {
  if (req_)
    req_->clear();
  else
    req_ = takeSpareRequest();
  fieldsStart_ = pos_ = searched_ = consumed_ = 0;
  haveRequestLine_ = blankInName_ = false;
  failure_ = ReadFailure::None;
  begun_ = true;
  awaitingNext_ = false;
}

void RequestReader::expectNext(bool afterPost) {
  begun_ = false;
  awaitingNext_ = true;
  lastWasPost_ = afterPost;
}

RequestReader::Status RequestReader::feed(std::string_view buf) {
  for (;;) {
    size_t nl = buf.find('\n', std::max(pos_, searched_));
    if (nl == std::string_view::npos) searched_ = buf.size();  // a long line is scanned once
    if (nl == std::string_view::npos || nl + 1 > kHeaderReadLimit) {
      if (buf.size() >= kHeaderReadLimit) return fail(ReadFailure::HeaderTooLarge);
      return Status::NeedMore;
    }
    std::string_view line = buf.substr(pos_, nl - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = nl + 1;
    if (!haveRequestLine_) {
      if (!parseRequestLine(line)) return fail(ReadFailure::Malformed);
      haveRequestLine_ = true;
      fieldsStart_ = pos_;
      continue;
    }
    if (line.empty()) {
      consumed_ = pos_;
      FieldFacts facts;
      gatherFields(
          buf.substr(fieldsStart_, static_cast<size_t>(line.data() - buf.data()) - fieldsStart_),
          facts);
      ReadFailure f = finish(facts);
      if (f != ReadFailure::None) return fail(f);
      return Status::Done;
    }
    if (!checkHeaderLine(line)) return fail(ReadFailure::Malformed);
  }
}

ReadFailure RequestReader::finish(const FieldFacts& f) {
  if (f.hosts > 1) return ReadFailure::Malformed;
  if (ReadFailure failure = decideBody(f); failure != ReadFailure::None) return failure;

  const bool upgradePreface = req_->method == "PRI" && req_->target == "*" &&
                              req_->versionMajor == 2 && req_->versionMinor == 0;
  if (req_->versionMajor != 1 && !upgradePreface) return ReadFailure::UnsupportedVersion;

  if (req_->speaksHttp11() && f.hosts == 0 && req_->method != "CONNECT" && !upgradePreface)
    return ReadFailure::MissingHost;
  for (unsigned char c : f.host)
    if (!isHostValueChar(c)) return ReadFailure::MalformedHost;
  if (blankInName_) return ReadFailure::InvalidHeaderName;
  req_->host.assign(f.host);
  return ReadFailure::None;
}

// Body length. HTTP/1.0 ignores Transfer-Encoding; for later versions a single "chunked"
// overrides any Content-Length.
ReadFailure RequestReader::decideBody(const FieldFacts& f) {
  if (f.encodings > 0) {
    if (!req_->speaksHttp11()) {
      req_->ambiguousFraming = true;
    } else if (f.encodings != 1 || !equalsIgnoreCase(f.encoding, "chunked")) {
      return ReadFailure::UnsupportedTransferEncoding;
    } else {
      req_->chunked = true;
      req_->contentLength = -1;
      if (f.lengths > 0) {
        req_->ambiguousFraming = true;
        req_->header.del("Content-Length");
      }
      return ReadFailure::None;
    }
  }
  if (f.lengthsDiffer) return ReadFailure::Malformed;
  if (f.lengths > 0 && !parseContentLength(f.length, req_->contentLength))
    return ReadFailure::Malformed;
  return ReadFailure::None;
}

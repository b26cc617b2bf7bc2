#include "http/request_body.h"

#include <algorithm>

namespace {
constexpr size_t kMaxChunkLine = 4096;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

RequestBody::RequestBody(Connection& conn, const Request& req)
    : conn_(conn),
      chunked_(req.chunked),
      remaining_(req.chunked ? 0 : req.contentLength),
      ended_(!req.chunked && req.contentLength == 0) {}

bool RequestBody::readLine(std::string& line) {
  for (;;) {
    std::string_view buf = conn_.buffered();
    size_t nl = buf.find('\n');
    if (nl != std::string_view::npos) {
      if (nl > kMaxChunkLine) return false;
      line.assign(buf.substr(0, nl));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      conn_.consume(nl + 1);
      return true;
    }
    if (buf.size() > kMaxChunkLine || !conn_.receive()) return false;
  }
}

// Reads "<hex>[;ext]" and sets remaining_; a zero size ends the body after the trailer.
bool RequestBody::readChunkSize() {
  std::string line;
  if (!readLine(line)) return false;
  size_t end = line.find(';');
  if (end == std::string::npos) end = line.size();
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  if (end == 0 || end > 16) return false;
  uint64_t size = 0;
  for (size_t i = 0; i < end; ++i) {
    int d = hexDigit(line[i]);
    if (d < 0) return false;
    size = size * 16 + static_cast<uint64_t>(d);
  }
  if (size > static_cast<uint64_t>(INT64_MAX)) return false;
  if (size == 0) {
    // Trailer fields up to the empty line.
    for (;;) {
      if (!readLine(line)) return false;
      if (line.empty()) break;
    }
    ended_ = true;
    return true;
  }
  remaining_ = static_cast<int64_t>(size);
  inChunk_ = true;
  return true;
}

int64_t RequestBody::discard(int64_t limit) {
  int64_t dropped = 0;
  while (!ended_ && !failed_ && dropped < limit) {
    if (chunked_ && !inChunk_) {
      if (!readChunkSize()) failed_ = true;
      continue;
    }
    if (conn_.buffered().empty() && !conn_.receive()) {
      failed_ = true;  // the client went away in the middle of the body
      break;
    }
    size_t take = static_cast<size_t>(std::min<int64_t>(
        {remaining_, limit - dropped, static_cast<int64_t>(conn_.buffered().size())}));
    conn_.consume(take);
    remaining_ -= static_cast<int64_t>(take);
    dropped += static_cast<int64_t>(take);
    if (remaining_ == 0) {
      if (!chunked_) {
        ended_ = true;
      } else {
        inChunk_ = false;
        std::string crlf;
        if (!readLine(crlf) || !crlf.empty()) failed_ = true;
      }
    }
  }
  return dropped;
}

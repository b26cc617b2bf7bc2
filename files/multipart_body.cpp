/*
 * Frames a multi-range answer around a random boundary. length() sums the very strings that
 * partHeader() and closing() return, so it holds only if the body is written from them, with
 * indexes counted from 0 in the same order.
 */
#include "files/multipart_body.h"

#include <errno.h>
#include <sys/random.h>

#include "base/text.h"

ssize_t kernelRandom(void* buf, size_t len) {
  return getrandom(buf, len, 0);
}

BoundaryResult makeBoundary(RandomFill fill) {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    // One call may give fewer bytes than asked for, so each asks only for the rest, behind those
    // already there.
    ssize_t n = fill(bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, Error("getrandom: " + errnoText(errno))};
    // Without this a source that keeps returning 0 would loop forever.
    if (n == 0) return {{}, Error("getrandom: no random bytes")};
    got += static_cast<size_t>(n);
  }
  BoundaryResult made;
  made.boundary.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) appendHexPair(made.boundary, b);
  return made;
}

std::string contentRangeValue(const ByteRange& range, int64_t size) {
  std::string v = "bytes ";
  v += std::to_string(range.start);
  v += '-';
  v += std::to_string(range.last());
  v += '/';
  v += std::to_string(size);
  return v;
}

std::string MultipartBody::mediaType() const {
  return "multipart/byteranges; boundary=" + boundary_;
}

std::string MultipartBody::partHeader(size_t index, const ByteRange& range) const {
  std::string h;
  h.reserve(boundary_.size() + contentType_.size() + 80);
  // The line break belongs to the delimiter and ends the previous part's bytes; the first part has
  // none before it.
  if (index > 0) h += "\r\n";
  h += "--";
  h += boundary_;
  h += "\r\nContent-Range: ";
  h += contentRangeValue(range, fileSize_);
  h += "\r\nContent-Type: ";
  h += contentType_;
  h += "\r\n\r\n";
  return h;
}

std::string MultipartBody::closing() const {
  return "\r\n--" + boundary_ + "--\r\n";
}

int64_t MultipartBody::length(const std::vector<ByteRange>& ranges) const {
  // With a 60-digit boundary this is 4 + 60 + 4 = 68 bytes.
  int64_t total = static_cast<int64_t>(closing().size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    total += static_cast<int64_t>(partHeader(i, ranges[i]).size()) + ranges[i].length;
  }
  return total;
}

// The framing of a multi-range answer ("multipart/byteranges"): a random boundary, the
// header of each part and the closing delimiter, and the body's length worked out before any
// file byte is read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/byte_ranges.h"

// Fills `buf` with up to `len` random bytes; returns the count, or -1 with errno set.
using RandomFill = ssize_t (*)(void* buf, size_t len);
// getrandom(2), the kernel's cryptographic source.
ssize_t kernelRandom(void* buf, size_t len);

struct BoundaryResult {
  std::string boundary;  // empty when `err` is set
  Error err;
};

// 60 lower-case hexadecimal digits from 30 random bytes. Fails rather than fall back to
// anything predictable.
BoundaryResult makeBoundary(RandomFill fill = kernelRandom);

// "bytes 0-99/1000"
std::string contentRangeValue(const ByteRange& range, int64_t size);

class MultipartBody {
 public:
  MultipartBody(std::string boundary, std::string contentType, int64_t fileSize)
      : boundary_(std::move(boundary)), contentType_(std::move(contentType)), fileSize_(fileSize) {}

  // "multipart/byteranges; boundary=..."
  std::string mediaType() const;
  // Delimiter and header lines of part `index`, up to and including the empty line.
  std::string partHeader(size_t index, const ByteRange& range) const;
  // The closing delimiter.
  std::string closing() const;
  // Length of the whole body: the framing plus the ranges' bytes.
  int64_t length(const std::vector<ByteRange>& ranges) const;

 private:
  std::string boundary_;
  std::string contentType_;
  int64_t fileSize_;
};

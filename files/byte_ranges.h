// The "Range" field of a request read against a file's size: the byte ranges it asks for, in
// the order written, or why it cannot be served.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  int64_t last() const { return start + length - 1; }
  bool operator==(const ByteRange&) const = default;
};

enum class RangeFailure {
  None,
  Invalid,    // not "bytes=", or a malformed element: 416 "invalid range"
  NoOverlap,  // every element lies beyond the end of the file
};

struct RangeRequest {
  std::vector<ByteRange> ranges;  // empty with RangeFailure::None: send the whole file
  RangeFailure failure = RangeFailure::None;
};

// Each returned range lies inside [0, size) and is at least one byte long. A suffix range that
// covers no byte (bytes=-0, or any suffix of an empty file) counts as not overlapping.
RangeRequest parseByteRanges(std::string_view field, int64_t size);

// Sum of the lengths, stopping early once it exceeds `limit` (so it never overflows).
bool rangesExceed(const std::vector<ByteRange>& ranges, int64_t limit);

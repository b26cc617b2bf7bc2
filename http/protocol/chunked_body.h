// Decodes a chunked request body from bytes, knowing nothing of sockets: the caller hands it
// the bytes received so far (from the first not yet consumed), drops what it consumed, and
// calls again with more. Lines (chunk sizes, the line end after data, trailer fields) are taken
// only whole, so a line split over several reads gives the same verdict as one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class ChunkedBody {
 public:
  // A chunk-size line or trailer line longer than this is refused.
  static constexpr size_t kMaxLine = 4096;

  enum class Status { NeedMore, Ended, Malformed };
  struct Step {
    size_t consumed = 0;  // bytes of `in` used, framing included
    uint64_t data = 0;    // body data among them
    Status status = Status::NeedMore;
  };

  // Consumes what it can of `in`, taking at most `dataRoom` bytes of body data; appends that
  // data to `kept` when given.
  Step decode(std::string_view in, uint64_t dataRoom, std::string* kept = nullptr);

 private:
  enum class Phase : uint8_t { Size, Data, DataEnd, Trailer, Done, Failed };
  Phase phase_ = Phase::Size;
  uint64_t remaining_ = 0;  // of the current chunk
};

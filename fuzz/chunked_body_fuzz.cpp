// The chunked body decoder must give the same verdict and the same body however the bytes are
// split, consume no more than it was given, and never count more data than it consumed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/protocol/chunked_body.h"

namespace {
struct Verdict {
  ChunkedBody::Status status;
  uint64_t data;
  size_t consumed;
};

Verdict decode(std::string_view in, size_t step, uint64_t room) {
  ChunkedBody body;
  std::string pending;
  Verdict v{ChunkedBody::Status::NeedMore, 0, 0};
  size_t given = 0;
  for (;;) {
    ChunkedBody::Step s = body.decode(pending, room - v.data);
    if (s.consumed > pending.size() || s.data > s.consumed || s.data > room - v.data) std::abort();
    pending.erase(0, s.consumed);
    v.consumed += s.consumed;
    v.data += s.data;
    v.status = s.status;
    if (s.status != ChunkedBody::Status::NeedMore || given == in.size() || v.data >= room) return v;
    size_t n = std::min(step, in.size() - given);
    pending.append(in.substr(given, n));
    given += n;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  size_t step = 1 + bytes[0] % 32;
  uint64_t room = bytes[1] < 128 ? UINT64_MAX : bytes[1];  // sometimes a small allowance
  std::string_view in(reinterpret_cast<const char*>(bytes) + 2, size - 2);
  Verdict whole = decode(in, in.size() + 1, room);
  Verdict pieces = decode(in, step, room);
  if (whole.status != pieces.status || whole.data != pieces.data) std::abort();
  if (whole.status == ChunkedBody::Status::Ended && whole.consumed != pieces.consumed) std::abort();
  return 0;
}

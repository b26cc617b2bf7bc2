// The request reader must give the same verdict whether a head arrives at once or in pieces,
// and must never read past what it was given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/protocol/request_reader.h"

namespace {
// What both ways of feeding must agree on; for any outcome but a request, `consumed` is 0 and
// `path` is empty.
struct Verdict {
  HeadRead::Kind status;
  ReadFailure failure;
  size_t consumed;
  std::string path;
};

Verdict readAll(std::string_view data, size_t step) {
  RequestReader reader;
  HeadRead head;
  size_t have = 0;
  while (head.kind == HeadRead::Kind::NeedBytes && have < data.size()) {
    have = std::min(data.size(), have + step);
    // Each call passes the whole prefix so far, not just the new bytes: 12 bytes in steps of 5
    // give prefixes of 5, 10 and 12.
    head = reader.read(data.substr(0, have), false, false);
  }
  if (head.kind != HeadRead::Kind::Request) return {head.kind, head.failure, 0, {}};
  return {head.kind, head.failure, head.consumed, reader.request().path};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  // Gives steps of 1 to 64; a step of 0 would never end the loop in readAll.
  size_t step = 1 + bytes[0] % 64;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  Verdict whole = readAll(data, data.size() == 0 ? 1 : data.size());
  Verdict pieces = readAll(data, step);
  if (whole.status != pieces.status || whole.failure != pieces.failure ||
      whole.consumed != pieces.consumed || whole.path != pieces.path)
    std::abort();
  if (whole.status == HeadRead::Kind::Request && whole.consumed > data.size()) std::abort();
  // A refused head must come with an answer to send.
  if (whole.status == HeadRead::Kind::EarlyAnswer && earlyAnswer(whole.failure).bytes.empty())
    std::abort();
  return 0;
}

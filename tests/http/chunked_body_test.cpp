// The chunked body decoder over bytes: sizes, extensions, trailers, and the faults that end
// the connection; the same verdict however the bytes are split.
#include "http/protocol/chunked_body.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Status = ChunkedBody::Status;

struct Verdict {
  Status status;
  uint64_t data;
  size_t consumed;
};

// Feeds `in` in pieces of `step` bytes, keeping unconsumed bytes as a connection would; the body
// data goes to `kept` when given.
Verdict decodeInPieces(std::string_view in, size_t step, uint64_t room = UINT64_MAX,
                       std::string* kept = nullptr) {
  ChunkedBody body;
  std::string pending;
  Verdict v{Status::NeedMore, 0, 0};
  size_t given = 0;
  for (;;) {
    ChunkedBody::Step s = body.decode(pending, room - v.data, kept);
    pending.erase(0, s.consumed);
    v.consumed += s.consumed;
    v.data += s.data;
    v.status = s.status;
    if (s.status != Status::NeedMore || given == in.size() || v.data >= room) return v;
    size_t n = std::min(step, in.size() - given);
    pending.append(in.substr(given, n));
    given += n;
  }
}

// A kept body holds the data alone, never framing, however the bytes arrive and where the
// allowance stops it.
TEST(ChunkedBody, KeptDataIsTheDataAlone) {
  const std::string in = "5\r\nabcde\r\n3;ext=1\r\nfgh\r\n0\r\nTrailer: x\r\n\r\n";
  for (size_t step : {size_t(1), size_t(2), size_t(7), in.size()}) {
    for (auto [room, data] :
         {std::pair<uint64_t, std::string>{UINT64_MAX, "abcdefgh"}, {6, "abcdef"}}) {
      std::string kept;
      const Verdict v = decodeInPieces(in, step, room, &kept);
      EXPECT_EQ(kept, data) << "step " << step << ", room " << room;
      EXPECT_EQ(v.data, data.size()) << "step " << step;
    }
  }
}

TEST(ChunkedBody, Table) {
  const std::string longLine(ChunkedBody::kMaxLine + 1, 'a');
  struct Case {
    std::string in;
    Status status;
    uint64_t data;
    size_t consumed;  // for Ended: where the body ends
  } cases[] = {
      {"0\r\n\r\n", Status::Ended, 0, 5},
      {"5\r\nabcde\r\n0\r\n\r\nNEXT", Status::Ended, 5, 15},
      {"5\r\nabcde\r\n3;ext=1\r\nfgh\r\n0\r\nTrailer: x\r\n\r\n", Status::Ended, 8, 41},
      {"A\r\n0123456789\r\n0\r\n\r\n", Status::Ended, 10, 20},
      {"a \t;x\r\n0123456789\r\n0\r\n\r\n", Status::Ended, 10, 24},
      {"5\nabcde\n0\n\n", Status::Ended, 5, 11},  // bare line feeds
      {"5\r\nabcde\r\n", Status::NeedMore, 5, 10},
      {"5\r\nab", Status::NeedMore, 2, 5},
      {"zz\r\n", Status::Malformed, 0, 0},
      {"\r\n", Status::Malformed, 0, 0},
      {";ext\r\n", Status::Malformed, 0, 0},
      {"-1\r\n", Status::Malformed, 0, 0},
      {"5\r\nabcdeXX\r\n", Status::Malformed, 5, 0},       // no line end after the data
      {"10000000000000000\r\n", Status::Malformed, 0, 0},  // 17 digits
      {"8000000000000000\r\n", Status::Malformed, 0, 0},   // beyond a signed 64-bit length
      {"7fffffffffffffff\r\nab", Status::NeedMore, 2, 20},
      {longLine, Status::Malformed, 0, 0},
      {"0;" + longLine + "\r\n\r\n", Status::Malformed, 0, 0},
      {"0\r\n" + longLine, Status::Malformed, 0, 0},  // an endless trailer line
  };
  for (const Case& c : cases) {
    for (size_t step : {c.in.size(), size_t{1}, size_t{3}}) {
      Verdict v = decodeInPieces(c.in, step);
      EXPECT_EQ(v.status, c.status) << c.in.substr(0, 40) << " step " << step;
      EXPECT_EQ(v.data, c.data) << c.in.substr(0, 40) << " step " << step;
      if (c.status == Status::Ended) {
        EXPECT_EQ(v.consumed, c.consumed) << c.in.substr(0, 40);
      }
    }
  }
}

TEST(ChunkedBody, StopsWhenTheDataAllowanceIsUsed) {
  // Three data bytes allowed: the decoder stops inside the first chunk, or right after the data
  // that uses the allowance up, whatever follows (the same verdict however the bytes arrive).
  EXPECT_EQ(decodeInPieces("5\r\nabcde\r\n0\r\n\r\n", 64, 3).data, 3u);
  for (const char* in : {"3\r\nabc\r\n0\r\n\r\n", "3\r\nabcXX"}) {
    Verdict exact = decodeInPieces(in, 64, 3);
    EXPECT_EQ(exact.status, Status::NeedMore) << in;
    EXPECT_EQ(exact.consumed, 6u) << in;
  }
}

}  // namespace

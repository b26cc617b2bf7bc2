/*
 * Checks the framing of a multipart/byteranges body and the random boundary that separates its
 * parts. makeBoundary runs with its default random source, then with lambdas that fail, run dry or
 * give one byte a call. MultipartBody has its headers and closing joined with slices of a file,
 * and length must give the same total from the ranges alone.
 */
#include "files/multipart_body.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace {
TEST(MakeBoundary, SixtyLowerCaseHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    BoundaryResult made = makeBoundary();
    ASSERT_FALSE(made.err);
    const std::string& b = made.boundary;
    // Two hex digits for each of 30 random bytes.
    ASSERT_EQ(b.size(), 60u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    seen.insert(b);
  }
  // The set drops duplicates, so eight entries mean that no boundary came twice.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(MakeBoundary, FailsWhenTheRandomSourceFails) {
  BoundaryResult made = makeBoundary([](void*, size_t) -> ssize_t {
    errno = ENOSYS;
    return -1;
  });
  ASSERT_TRUE(made.err);
  EXPECT_EQ(made.err.text(), "getrandom: function not implemented");
  EXPECT_EQ(made.boundary, "");
  // A source that runs dry fails too, rather than leave the boundary short.
  made = makeBoundary([](void* buf, size_t) -> ssize_t {
    // Static, so the count lasts between calls: the first gives one byte, the next reports none.
    static int given = 0;
    if (given++ > 0) return 0;
    *static_cast<unsigned char*>(buf) = 1;
    return 1;
  });
  ASSERT_TRUE(made.err);
  EXPECT_EQ(made.err.text(), "getrandom: no random bytes");
  EXPECT_EQ(made.boundary, "");
}

TEST(MakeBoundary, CollectsShortReads) {
  BoundaryResult made = makeBoundary([](void* buf, size_t) -> ssize_t {
    *static_cast<unsigned char*>(buf) = 0xa5;
    return 1;
  });
  ASSERT_FALSE(made.err);
  std::string want;
  // Thirty reads of one byte, each adding "a5", make up the 60 digits.
  for (int i = 0; i < 30; ++i) want += "a5";
  EXPECT_EQ(made.boundary, want);
}

TEST(MultipartBody, FramesThePartsAndCountsTheBodyExactly) {
  const std::string file = "abcdef";
  // A range is a start and a length: {2, 2} covers "cd", sent as bytes 2-3.
  const std::vector<ByteRange> ranges = {{0, 1}, {2, 2}};
  MultipartBody body("B", "text/plain; charset=utf-8", 6);
  EXPECT_EQ(body.mediaType(), "multipart/byteranges; boundary=B");

  std::string assembled;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The index matters: each part after the first opens with the line break that ends the content
    // before it.
    assembled += body.partHeader(i, ranges[i]);
    assembled += file.substr(ranges[i].start, ranges[i].length);
  }
  assembled += body.closing();
  EXPECT_EQ(assembled,
            "--B\r\nContent-Range: bytes 0-0/6\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "a"
            "\r\n--B\r\nContent-Range: bytes 2-3/6\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n"
            "cd"
            "\r\n--B--\r\n");
  EXPECT_EQ(body.length(ranges), 166);  // the bytes above

  // With a real boundary the example body is 343 bytes long.
  BoundaryResult made = makeBoundary();
  ASSERT_FALSE(made.err);
  // The boundary appears three times, each 59 characters longer than "B": 166 + 3 * 59 = 343.
  EXPECT_EQ(MultipartBody(made.boundary, "text/plain; charset=utf-8", 6).length(ranges), 343);
}

TEST(MultipartBody, LengthCountsLargeOffsets) {
  const int64_t size = int64_t{1} << 40;
  const std::vector<ByteRange> ranges = {{0, 10}, {size - 5, 5}};
  MultipartBody body("x", "application/octet-stream", size);
  EXPECT_EQ(body.partHeader(1, ranges[1]),
            "\r\n--x\r\nContent-Range: bytes 1099511627771-1099511627775/1099511627776\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
  // Part headers of 87 and 113 bytes, 15 bytes of content, 9 of closing.
  EXPECT_EQ(body.length(ranges), 224);
}
}  // namespace

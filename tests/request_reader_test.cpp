// The request reader as a pure function of bytes: the same verdict for every way the bytes can
// arrive, and the request target taken apart as routing and the trees need it.
#include "http/request_reader.h"

#include <gtest/gtest.h>

namespace {

// Feeds a growing prefix, not separate pieces: each call passes all bytes from the start again.
// Ten bytes with step 7 are fed as the first 7, then all 10. It stops at the first verdict other
// than NeedMore, and empty data gives NeedMore without a call.
ReadStatus feedInPieces(RequestReader& reader, std::string_view data, size_t step) {
  ReadStatus status = ReadStatus::NeedMore;
  for (size_t have = 0; status == ReadStatus::NeedMore && have < data.size();) {
    have = std::min(data.size(), have + step);
    status = reader.feed(data.substr(0, have));
  }
  return status;
}

// The heads cover a complete request with bytes behind it, line ends of a bare line feed, a fault
// in a field name and a fault in the request line.
TEST(RequestReader, EveryPrefixAndByteByByteAgree) {
  const std::string heads[] = {
      "GET /v1/boot/aa%3Abb?x=1 HTTP/1.1\r\nHost: boot\r\nConnection: keep-alive\r\n\r\nrest",
      "GET /a HTTP/1.1\nHost: x\n\n",
      "GET /a HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\n\r\n",
      "BAD LINE\r\n",
  };
  for (const auto& head : heads) {
    RequestReader whole;
    ReadStatus expected = whole.feed(head);
    // Small steps also split the pairs of carriage return and line feed, so a reader that expects
    // both in one call would fail here.
    for (size_t step : {1, 2, 7}) {
      RequestReader pieces;
      EXPECT_EQ(feedInPieces(pieces, head, step), expected) << head;
      EXPECT_EQ(pieces.failure(), whole.failure());
      // Fed whole, the reader also sees "rest"; fed byte by byte, it stops before it. Both must
      // count only the head.
      EXPECT_EQ(pieces.consumed(), whole.consumed());
    }
    // A strict prefix that does not yet show a fault asks for more.
    if (expected == ReadStatus::Done) {
      for (size_t n = 0; n < whole.consumed(); ++n) {
        // A new reader for each length, so the answer cannot depend on what an earlier call left
        // behind. Length 0 is included: no bytes at all ask for more.
        RequestReader prefix;
        EXPECT_EQ(prefix.feed(std::string_view(head).substr(0, n)), ReadStatus::NeedMore);
      }
    }
  }
}

TEST(RequestReader, TakesTheRequestApart) {
  RequestReader reader;
  // The two spellings X-A and x-a, the blanks around "2" and the three body bytes each have a
  // check below.
  ASSERT_EQ(reader.feed("GET /v1/boot/aa%3Abb?x=1&y HTTP/1.0\r\nHost: Boot\r\nX-A: 1\r\n"
                        "x-a:  2 \r\nContent-Length: 3\r\n\r\nabc"),
            ReadStatus::Done);
  const Request& r = reader.request();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/v1/boot/aa:bb");
  // The path as sent keeps its escape, so "%3A" and ":" can still be told apart here although the
  // decoded path shows ":" for both.
  EXPECT_EQ(r.sentPath, "/v1/boot/aa%3Abb");
  EXPECT_EQ(r.query, "x=1&y");
  EXPECT_EQ(r.versionMajor, 1);
  EXPECT_EQ(r.versionMinor, 0);
  EXPECT_EQ(r.host, "Boot");
  // Host is moved to its own field and is not found among the others.
  EXPECT_FALSE(r.header.has("Host"));
  // Names match without regard to case, values keep their order of arrival, and the blanks around
  // a value are cut.
  EXPECT_EQ(r.header.values("X-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(r.contentLength, 3);
  // The count ends with the blank line; "abc" is body and not part of it.
  EXPECT_EQ(reader.consumed(),
            std::string_view("GET /v1/boot/aa%3Abb?x=1&y HTTP/1.0\r\nHost: Boot\r\nX-A: 1\r\n"
                             "x-a:  2 \r\nContent-Length: 3\r\n\r\n")
                .size());
}

TEST(RequestReader, Targets) {
  struct Case {
    const char* method;
    // An absolute target loses its scheme and host, and its path may be empty. A scheme starts
    // with a letter, then takes letters, digits, '+', '-' and '.'. In the authority one colon is
    // allowed, even with no port after it ("a.:"), but "a:1:2" fails.
    const char* target;
    bool ok;
    // Decoded once and not resolved: "/%2e%2e/x" becomes "/../x", so code that uses this path must
    // deal with ".." itself. "%2f" becomes a slash like any other.
    const char* path;
    const char* sentPath;
    // Kept undecoded and unchecked: "%zz" passes here but makes the target fail when it stands in
    // the path.
    const char* query;
  } cases[] = {
      {"GET", "/a%20b", true, "/a b", "/a%20b", ""},
      {"GET", "/a%2fb", true, "/a/b", "/a%2fb", ""},
      {"GET", "/a%3ab", true, "/a:b", "/a%3ab", ""},
      {"GET", "/%2e%2e/x", true, "/../x", "/%2e%2e/x", ""},
      {"GET", "/x?q=%zz", true, "/x", "/x", "q=%zz"},
      {"GET", "http://host:8080/p?q", true, "/p", "/p", "q"},
      {"GET", "http://host", true, "", "", ""},
      {"GET", "*", true, "*", "*", ""},
      {"CONNECT", "host:443", true, "", "", ""},
      {"CONNECT", "host:443:1", false, "", "", ""},
      {"GET", "http://a.:/p", true, "/p", "/p", ""},
      {"GET", "http://a:1:2/p", false, "", "", ""},
      {"GET", "/a%zz", false, "", "", ""},
      {"GET", "/a%2", false, "", "", ""},
      {"GET", "relative", false, "", "", ""},
      {"GET", "1http://x/", false, "", "", ""},
      {"GET", "a1+-.z://h/p", true, "/p", "/p", ""},
      {"GET", "+a://h/p", false, "", "", ""},
      {"GET", "a_b://h/p", false, "", "", ""},
      // Any byte from 0x80 may stand in a target; controls and blanks may not.
      {"GET", "/caf\xc3\xa9", true, "/caf\xc3\xa9", "/caf\xc3\xa9", ""},
      {"GET", "/a\x7f", false, "", "", ""},
      {"GET", "/a\tb", false, "", "", ""},
  };
  for (const auto& c : cases) {
    // A new Request for each row, so a field left unset shows as empty and not as the value of the
    // row before.
    Request r;
    EXPECT_EQ(parseRequestTarget(c.method, c.target, r), c.ok) << c.target;
    // After a refused target the fields are not checked, so the empty strings in those rows state
    // nothing.
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.sentPath, c.sentPath) << c.target;
    EXPECT_EQ(r.query, c.query) << c.target;
  }
}

TEST(RequestReader, BodyLengthAndFieldFaults) {
  struct Case {
    // The HTTP/1.0 row has no Host and is still read. Its "chunked" does not count either, so the
    // length is the 4 of Content-Length, not -1.
    const char* head;
    ReadStatus status;
    // An unsupported encoding is reported ahead of Content-Length values that disagree. A line
    // that starts with a blank is an invalid name, while one that starts with a tab is malformed.
    ReadFailure failure;
    // -1 means a chunked body, whose length is not known from the head; 0 is also the result when
    // no length is given. In rows that fail, the value is not compared.
    int64_t length;
  } cases[] = {
      // A single "chunked" overrides Content-Length, even disagreeing ones.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n"
       "Content-Length: 2\r\n\r\n",
       ReadStatus::Done, ReadFailure::None, -1},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n"
       "Content-Length: 2\r\n\r\n",
       ReadStatus::Failed, ReadFailure::UnsupportedTransferEncoding, 0},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\nContent-Length:  7 \r\n\r\n",
       ReadStatus::Done, ReadFailure::None, 7},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
       ReadStatus::Done, ReadFailure::None, 4},
      // A folded continuation line is not joined: its name holds a blank.
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n Y: 2\r\n\r\n", ReadStatus::Failed,
       ReadFailure::InvalidHeaderName, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n\tY: 2\r\n\r\n", ReadStatus::Failed, ReadFailure::Malformed,
       0},
      // Content-Length: digits only, leading zeros too, up to the largest signed 64-bit value;
      // repeated values must be the same text.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 007\r\n\r\n", ReadStatus::Done,
       ReadFailure::None, 7},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\n",
       ReadStatus::Done, ReadFailure::None, INT64_MAX},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
       ReadStatus::Failed, ReadFailure::Malformed, 0},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +7\r\n\r\n", ReadStatus::Failed,
       ReadFailure::Malformed, 0},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -0\r\n\r\n", ReadStatus::Failed,
       ReadFailure::Malformed, 0},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", ReadStatus::Failed,
       ReadFailure::Malformed, 0},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\nContent-Length: 07\r\n\r\n",
       ReadStatus::Failed, ReadFailure::Malformed, 0},
      // Field values: blanks, tabs and bytes from 0x80 pass; other controls do not.
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\tb c\x80\xff\r\n\r\n", ReadStatus::Done,
       ReadFailure::None, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x7f\r\n\r\n", ReadStatus::Failed, ReadFailure::Malformed,
       0},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01\r\n\r\n", ReadStatus::Failed, ReadFailure::Malformed,
       0},
      // Host: the bytes of a host, an IP literal, an escape and a port.
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", ReadStatus::Done, ReadFailure::None, 0},
      {"GET / HTTP/1.1\r\nHost: a-b._~!$&'()*+,;=%41\r\n\r\n", ReadStatus::Done, ReadFailure::None,
       0},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", ReadStatus::Failed, ReadFailure::MalformedHost, 0},
      {"GET / HTTP/1.1\r\nHost: u@b\r\n\r\n", ReadStatus::Failed, ReadFailure::MalformedHost, 0},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", ReadStatus::Failed, ReadFailure::MalformedHost, 0},
      {"GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", ReadStatus::Failed, ReadFailure::MalformedHost,
       0},
  };
  for (const auto& c : cases) {
    RequestReader reader;
    EXPECT_EQ(reader.feed(c.head), c.status) << c.head;
    EXPECT_EQ(reader.failure(), c.failure) << c.head;
    if (c.status == ReadStatus::Done) {
      EXPECT_EQ(reader.request().contentLength, c.length);
    }
  }
}

TEST(RequestReader, HeaderLimit) {
  // The value alone is as long as the limit and 28 bytes stand before it, so the head is over the
  // limit. It has no closing blank line either: without the limit the reader would ask for more.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kHeaderReadLimit, 'a');
  RequestReader reader;
  EXPECT_EQ(reader.feed(head), ReadStatus::Failed);
  EXPECT_EQ(reader.failure(), ReadFailure::HeaderTooLarge);
  // A head that ends within the limit is read even with more bytes behind it.
  std::string fits = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(kHeaderReadLimit, 'b');
  // A new reader, as the first has already failed. Its head takes 27 bytes, so the input as a
  // whole is over the limit while the head is far below it.
  RequestReader ok;
  EXPECT_EQ(ok.feed(fits), ReadStatus::Done);
}

}  // namespace

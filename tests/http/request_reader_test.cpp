// The request reader as a pure function of bytes: the same verdict for every way the bytes can
// arrive, and the request target taken apart as routing and the trees need it. Its read limit
// is also checked as a client meets it, through the front.
#include "http/protocol/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/test_server.h"

namespace {

// The reader's one call, as a head alone meets it: a verdict, and what it noted of the head.
enum class ReadStatus { NeedMore, Done, Failed };
class HeadFeeder {
 public:
  ReadStatus feed(std::string_view buf) {
    const HeadRead head = reader_.read(buf, false, false);
    failure_ = head.failure;
    switch (head.kind) {
      case HeadRead::Kind::Request:
        consumed_ = head.consumed;
        return ReadStatus::Done;
      case HeadRead::Kind::EarlyAnswer:
        return ReadStatus::Failed;
      default:
        return ReadStatus::NeedMore;
    }
  }
  const Request& request() { return reader_.request(); }
  size_t consumed() const { return consumed_; }
  ReadFailure failure() const { return failure_; }

 private:
  RequestReader reader_;
  size_t consumed_ = 0;
  ReadFailure failure_ = ReadFailure::None;
};
using RequestReader = HeadFeeder;

ReadStatus feedInPieces(RequestReader& reader, std::string_view data, size_t step) {
  ReadStatus status = ReadStatus::NeedMore;
  for (size_t have = 0; status == ReadStatus::NeedMore && have < data.size();) {
    have = std::min(data.size(), have + step);
    status = reader.feed(data.substr(0, have));
  }
  return status;
}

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
    for (size_t step : {1, 2, 7}) {
      RequestReader pieces;
      EXPECT_EQ(feedInPieces(pieces, head, step), expected) << head;
      EXPECT_EQ(pieces.failure(), whole.failure());
      EXPECT_EQ(pieces.consumed(), whole.consumed());
    }
    // A strict prefix that does not yet show a fault asks for more.
    if (expected == ReadStatus::Done) {
      for (size_t n = 0; n < whole.consumed(); ++n) {
        RequestReader prefix;
        EXPECT_EQ(prefix.feed(std::string_view(head).substr(0, n)), ReadStatus::NeedMore);
      }
    }
  }
}

TEST(RequestReader, TakesTheRequestApart) {
  RequestReader reader;
  ASSERT_EQ(reader.feed("GET /v1/boot/aa%3Abb?x=1&y HTTP/1.0\r\nHost: Boot\r\nX-A: 1\r\n"
                        "x-a:  2 \r\nContent-Length: 3\r\n\r\nabc"),
            ReadStatus::Done);
  const Request& r = reader.request();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/v1/boot/aa:bb");
  EXPECT_EQ(r.sentPath, "/v1/boot/aa%3Abb");
  EXPECT_EQ(r.query, "x=1&y");
  EXPECT_EQ(r.versionMajor, 1);
  EXPECT_EQ(r.versionMinor, 0);
  EXPECT_EQ(r.host, "Boot");
  EXPECT_FALSE(r.header.has("Host"));
  EXPECT_EQ(r.header.values("X-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(r.contentLength, 3);
  EXPECT_EQ(reader.consumed(),
            std::string_view("GET /v1/boot/aa%3Abb?x=1&y HTTP/1.0\r\nHost: Boot\r\nX-A: 1\r\n"
                             "x-a:  2 \r\nContent-Length: 3\r\n\r\n")
                .size());
}

TEST(RequestReader, Targets) {
  struct Case {
    const char* method;
    const char* target;
    bool ok;
    const char* path;
    const char* sentPath;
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
    Request r;
    EXPECT_EQ(parseRequestTarget(c.method, c.target, r), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.sentPath, c.sentPath) << c.target;
    EXPECT_EQ(r.query, c.query) << c.target;
  }
}

TEST(RequestReader, BodyLengthAndFieldFaults) {
  struct Case {
    const char* head;
    ReadStatus status;
    ReadFailure failure;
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

// A head of `size` bytes in all whose empty line ends it, padded by one long field.
std::string headOfSize(size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'z') + end;
}

// Feeds every prefix of `head` in turn, one more byte each time, as a client sending byte by
// byte would; the reader looks at each byte only once, so this stays linear.
ReadStatus feedByteByByte(RequestReader& reader, std::string_view head) {
  ReadStatus status = ReadStatus::NeedMore;
  for (size_t have = 1; status == ReadStatus::NeedMore && have <= head.size(); ++have)
    status = reader.feed(head.substr(0, have));
  return status;
}

TEST(RequestReader, HeadEndingExactlyAtTheLimitIsReadOneByteMoreIsNot) {
  const std::string atLimit = headOfSize(kHeaderReadLimit);
  const std::string over = headOfSize(kHeaderReadLimit + 1);
  ASSERT_EQ(atLimit.size(), size_t{1048576 + 4096});

  RequestReader whole;
  EXPECT_EQ(whole.feed(atLimit), ReadStatus::Done);
  EXPECT_EQ(whole.consumed(), atLimit.size());
  EXPECT_EQ(whole.request().header.get("X-Pad").size(),
            static_cast<size_t>(std::count(atLimit.begin(), atLimit.end(), 'z')));
  RequestReader bytewise;
  EXPECT_EQ(feedByteByByte(bytewise, atLimit), ReadStatus::Done);
  EXPECT_EQ(bytewise.consumed(), atLimit.size());

  RequestReader wholeOver;
  EXPECT_EQ(wholeOver.feed(over), ReadStatus::Failed);
  EXPECT_EQ(wholeOver.failure(), ReadFailure::HeaderTooLarge);
  RequestReader bytewiseOver;
  EXPECT_EQ(feedByteByByte(bytewiseOver, over), ReadStatus::Failed);
  EXPECT_EQ(bytewiseOver.failure(), ReadFailure::HeaderTooLarge);

  // The reader never asks for a byte past the limit: the first kHeaderReadLimit bytes of the
  // longer head are refused as they are.
  RequestReader cut;
  EXPECT_EQ(cut.feed(std::string_view(over).substr(0, kHeaderReadLimit)), ReadStatus::Failed);
  EXPECT_EQ(cut.failure(), ReadFailure::HeaderTooLarge);
  // An unfinished line as long as the limit is refused without waiting for its end.
  RequestReader endless;
  EXPECT_EQ(endless.feed("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kHeaderReadLimit, 'a')),
            ReadStatus::Failed);
  EXPECT_EQ(endless.failure(), ReadFailure::HeaderTooLarge);
  // A head that ends within the limit is read even with more bytes behind it.
  RequestReader followed;
  EXPECT_EQ(followed.feed(atLimit + std::string(kHeaderReadLimit, 'b')), ReadStatus::Done);
  EXPECT_EQ(followed.consumed(), atLimit.size());
}

// Through the front: the head that ends at the limit is answered by the handler, the one a byte
// longer gets 431 as soon as the limit is reached.
TEST(RequestReader, ReadLimitOnTheWire) {
  TestServer server([](Answer& answer, const Request& request) {
    answer.header().set("Content-Type", "text/plain");
    answer.write(std::to_string(request.header.get("X-Pad").size()));
  });
  const std::string atLimit = headOfSize(kHeaderReadLimit);
  const std::string padLength = std::to_string(std::count(atLimit.begin(), atLimit.end(), 'z'));
  const std::string served =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\n"
      "Content-Length: " +
      std::to_string(padLength.size()) + "\r\n\r\n" + padLength;
  const std::string tooLarge =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

  EXPECT_EQ(maskDate(exchange(server.port(), atLimit)), served);
  {
    // The last byte alone, after the front has had the rest: one byte short is no reason to
    // refuse.
    Client c(server.port());
    c.send(std::string_view(atLimit).substr(0, atLimit.size() - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send(std::string_view(atLimit).substr(atLimit.size() - 1));
    EXPECT_EQ(maskDate(c.readAnswer()), served);
  }

  const std::string over = headOfSize(kHeaderReadLimit + 1);
  EXPECT_EQ(exchange(server.port(), over), tooLarge);
  {
    // The limit reached without the head's end: answered without waiting for more.
    Client c(server.port());
    c.send(std::string_view(over).substr(0, kHeaderReadLimit));
    EXPECT_EQ(c.readUntilClose(), tooLarge);
  }
}

}  // namespace

// File contents through a tree over real sockets: byte ranges, multipart answers, conditional
// requests, media types and a large file streamed whole.
#include "files/deliver_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/descriptor.h"
#include "files/tree_handler.h"
#include "http/front/send_queue.h"
#include "support/ask_server.h"
#include "support/front_pair.h"
#include "support/single_route.h"
#include "support/temp_tree.h"
#include "support/test_server.h"

namespace {
constexpr const char* kLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string alphabet(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A 200 or 206 content answer as the front writes it: handler fields sorted by name, then Date.
std::string contentAnswer(int status, const std::string& body, const std::string& contentRange = "",
                          const std::string& type = "application/json", bool lastModified = true) {
  std::string a = status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
  a += "Accept-Ranges: bytes\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!contentRange.empty()) a += "Content-Range: " + contentRange + "\r\n";
  a += "Content-Type: " + type + "\r\n";
  if (lastModified) a += std::string("Last-Modified: ") + kLastModified + "\r\n";
  a += "Date: X\r\n\r\n";
  a += body;
  return a;
}

std::string plainAnswer(const std::string& statusLine, const std::string& text,
                        const std::string& extraFields = "") {
  return "HTTP/1.1 " + statusLine + "\r\n" + extraFields +
         "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: X\r\nContent-Length: " +
         std::to_string(text.size() + 1) + "\r\n\r\n" + text + "\n";
}

const std::string kNotModified = std::string("HTTP/1.1 304 Not Modified\r\nLast-Modified: ") +
                                 kLastModified + "\r\nDate: X\r\n\r\n";
const std::string kPreconditionFailed =
    std::string("HTTP/1.1 412 Precondition Failed\r\nLast-Modified: ") + kLastModified +
    "\r\nDate: X\r\nContent-Length: 0\r\n\r\n";

// The value of a header field in an answer, or "" when absent.
std::string fieldOf(const std::string& answer, const std::string& name) {
  size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > answer.find("\r\n\r\n")) return {};
  at += name.size() + 4;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

// The boundary of a multipart answer, checked to be 60 lower-case hexadecimal digits.
std::string boundaryOf(const std::string& answer) {
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type = fieldOf(answer, "Content-Type");
  if (type.rfind(prefix, 0) != 0) return {};
  std::string b = type.substr(prefix.size());
  if (b.size() != 60 || b.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
  return b;
}

class ContentTest : public ::testing::Test {
 protected:
  ContentTest() {
    tree.dir("root");
    tree.file("root/data.json", data);
    tree.file("root/empty.json", "");
    tree.file("root/notes", "abcdef");
    tree.file("root/epoch.json", "old\n", 0);
  }
  std::string get(std::string_view target, std::string_view fields = "") {
    return askServer(server.port(), "GET", target, fields);
  }

  const std::string data = alphabet(1000);
  TempTree tree;
  TestServer server{singleRoute("/netinstall/", treeHandler("/netinstall/", tree.path("root")))};
};

TEST_F(ContentTest, RangesOfAThousandByteFile) {
  const std::string overlap =
      plainAnswer("416 Requested Range Not Satisfiable", "invalid range: failed to overlap",
                  "Content-Range: bytes */1000\r\n");
  const std::string invalid = plainAnswer("416 Requested Range Not Satisfiable", "invalid range");
  const std::string whole = contentAnswer(200, data);
  auto part = [&](int first, int last) {
    return contentAnswer(206, data.substr(first, last - first + 1),
                         "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/1000");
  };
  const std::pair<const char*, std::string> cases[] = {
      {"bytes=0-99", part(0, 99)},
      {"bytes=-100", part(900, 999)},
      {"bytes=900-", part(900, 999)},
      {"bytes=990-5000", part(990, 999)},
      {"bytes=0-1,2000-3000", part(0, 1)},
      {"bytes=1000-", overlap},
      {"bytes=-0", overlap},
      {"bytes=5-1", invalid},
      {"bytes=x-", invalid},
      {"bytes=5", invalid},
      {"bytes=2000-,x", invalid},
      {"items=0-5", invalid},
      {"bytes=0-,0-", whole},
      {"bytes=", whole},
      {"bytes= , ,", whole},
  };
  for (const auto& [field, want] : cases) {
    EXPECT_EQ(get("/netinstall/data.json", std::string("Range: ") + field + "\r\n"), want) << field;
  }
  EXPECT_EQ(get("/netinstall/data.json"), whole);
}

TEST_F(ContentTest, EmptyFileIsSentWholeWhateverTheRange) {
  for (const char* field : {"bytes=0-", "bytes=-1", "bytes=-0"}) {
    EXPECT_EQ(get("/netinstall/empty.json", std::string("Range: ") + field + "\r\n"),
              contentAnswer(200, ""))
        << field;
  }
}

TEST_F(ContentTest, MultipartExampleWithFreshBoundary) {
  const std::string answer = get("/netinstall/notes", "Range: bytes=0-0,2-3\r\n");
  const std::string b = boundaryOf(answer);
  ASSERT_FALSE(b.empty()) << answer;
  const std::string want =
      "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Length: 343\r\n"
      "Content-Type: multipart/byteranges; boundary=" +
      b + "\r\nLast-Modified: " + kLastModified +
      "\r\nDate: X\r\n\r\n"
      "--" +
      b +
      "\r\nContent-Range: bytes 0-0/6\r\nContent-Type: text/plain; charset=utf-8\r\n\r\na"
      "\r\n--" +
      b +
      "\r\nContent-Range: bytes 2-3/6\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ncd"
      "\r\n--" +
      b + "--\r\n";
  EXPECT_EQ(answer, want);
  EXPECT_EQ(bodyOf(answer).size(), 343u);

  const std::string again = get("/netinstall/notes", "Range: bytes=0-0,2-3\r\n");
  EXPECT_EQ(again.find(b), std::string::npos) << "boundary reused";

  // Many parts, larger than the response buffer, in request order.
  std::string field = "Range: bytes=";
  std::string wantParts;
  for (int i = 0; i < 60; ++i) {
    field += std::to_string(i * 16) + "-" + std::to_string(i * 16 + 9) + ",";
    wantParts += data.substr(i * 16, 10);
  }
  const std::string many = get("/netinstall/data.json", field + "\r\n");
  ASSERT_FALSE(boundaryOf(many).empty()) << many.substr(0, 400);
  std::string body = bodyOf(many);
  EXPECT_EQ(fieldOf(many, "Content-Length"), std::to_string(body.size()));
  std::string gotParts;
  size_t pos = 0;
  while ((pos = body.find("\r\n\r\n", pos)) != std::string::npos) {
    gotParts += body.substr(pos + 4, 10);
    pos += 4;
  }
  EXPECT_EQ(gotParts, wantParts);
}

TEST_F(ContentTest, HeadHasTheHeadersOfGetAndNoBody) {
  for (const char* fields : {"", "Range: bytes=0-99\r\n", "Range: bytes=1000-\r\n"}) {
    std::string got = get("/netinstall/data.json", fields);
    std::string head = askServer(server.port(), "HEAD", "/netinstall/data.json", fields);
    EXPECT_EQ(head, got.substr(0, got.find("\r\n\r\n") + 4)) << fields;
  }
  std::string multi =
      askServer(server.port(), "HEAD", "/netinstall/notes", "Range: bytes=0-0,2-3\r\n");
  EXPECT_EQ(fieldOf(multi, "Content-Length"), "343");
  EXPECT_EQ(bodyOf(multi), "");
}

TEST_F(ContentTest, EveryOtherMethodIsServedLikeGet) {
  EXPECT_EQ(askServer(server.port(), "POST", "/netinstall/data.json"), contentAnswer(200, data));
  EXPECT_EQ(askServer(server.port(), "DELETE", "/netinstall/data.json", "Range: bytes=0-0\r\n"),
            contentAnswer(206, "a", "bytes 0-0/1000"));
}

TEST_F(ContentTest, Preconditions) {
  const std::string whole = contentAnswer(200, data);
  const std::string first = contentAnswer(206, "a", "bytes 0-0/1000");
  struct Case {
    const char* method;
    std::string fields;
    std::string want;
  } cases[] = {
      {"GET", "If-None-Match: *\r\n", kNotModified},
      {"HEAD", "If-None-Match: *\r\n", kNotModified},
      {"PUT", "If-None-Match: *\r\n", kPreconditionFailed},
      {"GET", "If-None-Match: \"x\"\r\n", whole},
      {"GET", "If-Match: \"x\"\r\n", kPreconditionFailed},
      {"GET", "If-Match: *\r\n", whole},
      {"GET", std::string("If-Modified-Since: ") + kLastModified + "\r\n", kNotModified},
      {"GET", "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n", whole},
      {"GET", "If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n", kNotModified},
      {"GET", "If-Modified-Since: Sun Nov  6 08:49:37 1994\r\n", kNotModified},
      {"GET", "If-Modified-Since: not a date\r\n", whole},
      {"POST", std::string("If-Modified-Since: ") + kLastModified + "\r\n", whole},
      {"GET", std::string("If-Modified-Since: ") + kLastModified + "\r\nIf-None-Match: \"x\"\r\n",
       whole},
      {"GET", "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n", kPreconditionFailed},
      {"GET", std::string("If-Unmodified-Since: ") + kLastModified + "\r\n", whole},
      {"GET", std::string("If-Range: ") + kLastModified + "\r\nRange: bytes=0-0\r\n", first},
      {"GET", "If-Range: Sun, 06 Nov 1994 08:49:38 GMT\r\nRange: bytes=0-0\r\n", whole},
      {"GET", "If-Range: \"x\"\r\nRange: bytes=0-0\r\n", whole},
      {"GET", "If-Range: \"x\"\r\nRange: bytes=5-1\r\n", whole},
      // If-Range is for GET and HEAD only; other methods keep the range.
      {"POST", "If-Range: \"x\"\r\nRange: bytes=0-0\r\n", first},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(askServer(server.port(), c.method, "/netinstall/data.json", c.fields), c.want)
        << c.method << " " << c.fields;
  }
}

TEST_F(ContentTest, EpochFileHasNoLastModifiedAndIsNeverNotModified) {
  const std::string want = contentAnswer(200, "old\n", "", "application/json", false);
  EXPECT_EQ(get("/netinstall/epoch.json"), want);
  EXPECT_EQ(get("/netinstall/epoch.json", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n"),
            want);
  EXPECT_EQ(
      get("/netinstall/epoch.json", std::string("If-Modified-Since: ") + kLastModified + "\r\n"),
      want);
  EXPECT_EQ(get("/netinstall/epoch.json", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n"),
            want);
}

TEST_F(ContentTest, MediaTypesByExtensionOrSniffing) {
  const std::string kernel = std::string("MZ\x00\x01\x02\x03", 6) + std::string(600, '\0');
  const std::string kickstart = "text\nlang en_US.UTF-8\n%packages\n@core\n%end\n";
  tree.file("root/page.html", "<p>hi</p>\n");
  // An extension no media-type table lists (the host's files vary, so not ".ks").
  tree.file("root/host.zz-unlisted", kickstart);
  tree.file("root/vmlinuz", kernel);
  tree.file("root/page.HTML", "x");
  auto typeOf = [&](std::string_view target) { return fieldOf(get(target), "Content-Type"); };
  EXPECT_EQ(typeOf("/netinstall/page.html"), "text/html; charset=utf-8");
  EXPECT_EQ(typeOf("/netinstall/page.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(typeOf("/netinstall/host.zz-unlisted"), "text/plain; charset=utf-8");
  EXPECT_EQ(typeOf("/netinstall/vmlinuz"), "application/octet-stream");
  // Sniffing must not eat the first bytes of the body.
  EXPECT_EQ(bodyOf(get("/netinstall/vmlinuz")), kernel);
}

// Reads one answer to a request for a large body without holding the body: checks the length
// and the bytes at `markers` (absolute offsets within the body).
void streamLargeBody(int port, std::string_view fields, int64_t wantLength,
                     const std::vector<std::pair<int64_t, char>>& markers, std::string& headOut) {
  Client c(port);
  c.send("GET /netinstall/big.img HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n");
  c.shutdownWrite();
  std::string head;
  std::vector<char> buf(1 << 16);
  int64_t offset = -1;  // body offset once the header is complete
  size_t marker = 0;
  for (;;) {
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "timed out at body offset " << offset;
    ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    size_t from = 0;
    if (offset < 0) {
      head.append(buf.data(), static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      from = static_cast<size_t>(n) - (head.size() - (end + 4));
      head.resize(end + 4);
      offset = 0;
    }
    const int64_t chunkEnd = offset + (n - static_cast<ssize_t>(from));
    while (marker < markers.size() && markers[marker].first < chunkEnd) {
      EXPECT_EQ(buf[from + (markers[marker].first - offset)], markers[marker].second)
          << "at " << markers[marker].first;
      ++marker;
    }
    offset = chunkEnd;
  }
  EXPECT_EQ(offset, wantLength);
  EXPECT_EQ(marker, markers.size());
  headOut = head;
}

TEST_F(ContentTest, GibibyteSparseFileStreamsWholeAndAsARange) {
  const int64_t size = int64_t{1} << 30;
  {
    std::ofstream out(tree.path("root/big.img"), std::ios::binary);
    out.seekp(0);
    out.put('S');
    out.seekp(size / 2);
    out.put('M');
    out.seekp(size - 1);
    out.put('E');
  }
  std::string head;
  streamLargeBody(server.port(), "", size, {{0, 'S'}, {1, '\0'}, {size / 2, 'M'}, {size - 1, 'E'}},
                  head);
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_EQ(fieldOf(head, "Content-Length"), "1073741824");

  streamLargeBody(server.port(), "Range: bytes=-10\r\n", 10, {{0, '\0'}, {9, 'E'}}, head);
  EXPECT_EQ(fieldOf(head, "Content-Range"), "bytes 1073741814-1073741823/1073741824");
}

// A few downloads at once and many (a rack booting), each sending a slice a turn: every byte of
// every answer arrives in order, ranges included, and a download stops counting once its
// connection has gone.
TEST_F(ContentTest, FewAndManyDownloadsAtOnceArriveWhole) {
  // Larger than any send buffer, so with small receive windows every answer is still on its
  // way when the last request goes; no pattern repeats within it.
  std::string image(6 << 20, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
  tree.file("root/initrd.img", image);
  const size_t before = SendQueue::downloadsNow();
  for (size_t clients : {4u, 40u}) {
    std::vector<std::unique_ptr<Client>> all;
    for (size_t i = 0; i < clients; ++i) {
      all.push_back(std::make_unique<Client>(server.port(), 4096));
      all.back()->send(i % 2 ? "GET /netinstall/initrd.img HTTP/1.1\r\nHost: x\r\n"
                               "Range: bytes=1000-\r\n\r\n"
                             : "GET /netinstall/initrd.img HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SendQueue::downloadsNow() < before + clients &&
           std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(SendQueue::downloadsNow(), before + clients) << clients;
    for (size_t i = 0; i < clients; ++i) {
      const std::string body = bodyOf(all[i]->readAnswer());
      const bool whole = body.size() == image.size() && body == image;
      const bool range = body.size() == image.size() - 1000 && body == image.substr(1000);
      EXPECT_TRUE(i % 2 ? range : whole) << clients << " clients, answer " << i;
    }
    all.clear();
    while (SendQueue::downloadsNow() > before && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(SendQueue::downloadsNow(), before) << clients;
  }
}

// Data segments that have arrived on a client's connection so far.
unsigned dataSegmentsIn(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
  return info.tcpi_data_segs_in;
}

// A download's head is held back for its file's first bytes: an answer that fits one segment
// arrives as one, though its head and its body leave by different calls (a separate head would
// be a segment of its own on a connection without delay). Whole and as a range, on one
// connection whose first answer has opened the client's receive window beyond the answer.
TEST_F(ContentTest, AHeadLeavesInTheSameSegmentAsItsFilesFirstBytes) {
  const std::string body = alphabet(40000);  // sent from the file, not read in with the head
  tree.file("root/kernel", body);
  Client client(server.port());
  client.send("GET /netinstall/kernel HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(bodyOf(client.readAnswer()).size(), body.size());
  const std::pair<const char*, std::string> cases[] = {
      {"", contentAnswer(200, body, "", "text/plain; charset=utf-8", false)},
      {"Range: bytes=100-30099\r\n",
       contentAnswer(206, body.substr(100, 30000), "bytes 100-30099/40000",
                     "text/plain; charset=utf-8", false)},
  };
  for (const auto& [range, want] : cases) {
    const unsigned before = dataSegmentsIn(client.fd());
    client.send(std::string("GET /netinstall/kernel HTTP/1.1\r\nHost: x\r\n") + range + "\r\n");
    std::string got = maskDate(client.readAnswer());
    got.erase(got.find("Last-Modified: "), got.find("Date: X") - got.find("Last-Modified: "));
    EXPECT_TRUE(got == want) << range << got.substr(0, got.find("\r\n\r\n"));
    EXPECT_EQ(dataSegmentsIn(client.fd()) - before, 1u) << range;
  }
}

// A range of more than one send slice that ends well before the end of a large file: its bytes
// leave and not one after them, sent alone and sent while a rack's downloads are on their way.
TEST_F(ContentTest, LargeRangeEndingBeforeTheEndOfTheFileGetsItsBytesAndNoMore) {
  std::string image(4 << 20, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
  tree.file("root/initrd.img", image);
  const size_t first = 1000, length = 300 * 1024;
  const size_t before = SendQueue::downloadsNow();
  for (size_t rack : {0u, 40u}) {
    // Downloads of the whole file to clients that do not read: on their way all along.
    std::vector<std::unique_ptr<Client>> all;
    for (size_t i = 0; i < rack; ++i) {
      all.push_back(std::make_unique<Client>(server.port(), 4096));
      all.back()->send("GET /netinstall/initrd.img HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SendQueue::downloadsNow() < before + rack && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(SendQueue::downloadsNow(), before + rack);
    // The connection is read to its end: bytes beyond the range would show.
    const std::string answer = get("/netinstall/initrd.img", "Range: bytes=1000-308199\r\n");
    const size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << "beside " << rack << " downloads";
    const std::string head = answer.substr(0, headEnd + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 206 Partial Content\r\n")) << head;
    EXPECT_EQ(fieldOf(head, "Content-Range"), "bytes 1000-308199/4194304");
    EXPECT_EQ(fieldOf(head, "Content-Length"), "307200");
    const std::string_view body = std::string_view(answer).substr(headEnd + 4);
    EXPECT_EQ(body.size(), length) << "beside " << rack << " downloads";
    // Compared whole, not printed: a mismatch of 300 KiB would bury the report.
    EXPECT_TRUE(body == std::string_view(image).substr(first, length))
        << "beside " << rack << " downloads";
  }
}
}  // namespace

// A file that is shorter than its size said when it was opened (cut meanwhile): the bytes there
// are sent after the promised length, and the connection ends, since its framing no longer holds.
// Small files leave read together with the head, larger ones spliced: both end the same way.
TEST(ContentShorterThanPromised, SentAsFarAsItGoesThenClosed) {
  for (size_t size : {3000u, 40000u}) {
    TempTree tree;
    const std::string bytes = alphabet(size);
    tree.file("cut.bin", bytes);
    const std::string path = tree.path("cut.bin");
    Handler handler = [&](Answer& w, const Request& r) {
      Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      deliverContent(w, r, FileSubject{fd.get(), static_cast<int64_t>(size) + 100, {}, "cut.bin"});
    };
    FrontExchange got = serveOnPair(handler, "GET /cut.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(got.outcome, Outcome::Closed) << size;
    EXPECT_EQ(fieldOf(got.out, "Content-Length"), std::to_string(size + 100)) << size;
    EXPECT_EQ(bodyOf(got.out), bytes) << size;
  }
}

// Bytes already read and kept leave exactly as the file's own would, the media type sniffed from
// them included; the descriptor is not touched then.
TEST(ContentFromKeptBytes, LeavesAsTheFileWould) {
  TempTree tree;
  const std::string bytes = "<!DOCTYPE html>" + alphabet(3000);
  tree.file("page", bytes);
  Descriptor fd(::open(tree.path("page").c_str(), O_RDONLY | O_CLOEXEC));
  auto serve = [&](bool kept, const std::string& in) {
    Handler handler = [&](Answer& w, const Request& r) {
      deliverContent(w, r,
                     FileSubject{kept ? -1 : fd.get(),
                                 static_cast<int64_t>(bytes.size()),
                                 {},
                                 "page",
                                 kept ? &bytes : nullptr});
    };
    FrontExchange got = serveOnPair(handler, in);
    EXPECT_EQ(got.outcome, Outcome::Kept) << in;
    std::string out = maskDate(got.out);
    // Boundaries are fresh for every answer.
    if (std::string b = boundaryOf(out); !b.empty())
      for (size_t at; (at = out.find(b)) != std::string::npos;) out.replace(at, b.size(), "B");
    return out;
  };
  for (const char* fields : {"", "Range: bytes=10-19\r\n", "Range: bytes=0-0,2-3,-5\r\n"}) {
    for (const char* method : {"GET", "HEAD"}) {
      const std::string in =
          std::string(method) + " /page HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
      const std::string fromFile = serve(false, in);
      if (*fields == '\0') {
        EXPECT_NE(fromFile.find("Content-Type: text/html"), std::string::npos);
      }
      EXPECT_EQ(serve(true, in), fromFile) << in;
    }
  }
}

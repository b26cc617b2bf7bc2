// File answers of every kind leave a kept connection usable for the next request, and a
// listing larger than the response buffer is framed as the protocol version requires.
#include <gtest/gtest.h>

#include <string>

#include "files/tree_handler.h"
#include "support/single_route.h"
#include "support/temp_tree.h"
#include "support/test_server.h"

namespace {

// All steps share one client, so each answer must end exactly where its framing says. A body byte
// too many or too few would shift the next read, and the status check of the following step would
// fail.
TEST(FileAnswersOnOneConnection, EveryKindKeepsTheConnection) {
  TempTree tree;
  // The size gives the ranges below their meaning: 10-4000 lies inside the 5000 bytes, while 9000-
  // starts past the end and gets 416.
  tree.file("data.json", std::string(5000, 'x'));
  tree.file("small.json", "{}");
  tree.dir("dir");
  TestServer server(singleRoute("/netinstall/", treeHandler("/netinstall/", tree.path())));
  Client c(server.port());
  // A 304 needs a modification time no later than this date, so the steps that send it depend on
  // the times TempTree gives its entries.
  const char* lm = "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  struct Step {
    std::string request;
    // Tells readAnswer that no body follows, since the headers of a HEAD answer may announce a
    // length that is never sent.
    bool head;
    const char* status;
  } steps[] = {
      {"GET /netinstall/data.json HTTP/1.1\r\nHost: x\r\n\r\n", false, "200"},
      {"GET /netinstall/small.json HTTP/1.1\r\nHost: x\r\n\r\n", false, "200"},
      {"GET /netinstall/data.json HTTP/1.1\r\nHost: x\r\nRange: bytes=10-4000\r\n\r\n", false,
       "206"},
      {"GET /netinstall/data.json HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0,10-3000\r\n\r\n", false,
       "206"},
      {"GET /netinstall/data.json HTTP/1.1\r\nHost: x\r\n" + std::string(lm) + "\r\n", false,
       "304"},
      {"GET /netinstall/data.json HTTP/1.1\r\nHost: x\r\nIf-Match: \"a\"\r\n\r\n", false, "412"},
      {"GET /netinstall/data.json HTTP/1.1\r\nHost: x\r\nRange: bytes=9000-\r\n\r\n", false, "416"},
      {"HEAD /netinstall/data.json HTTP/1.1\r\nHost: x\r\n\r\n", true, "200"},
      {"GET /netinstall/dir HTTP/1.1\r\nHost: x\r\n\r\n", false, "301"},
      {"GET /netinstall/dir/ HTTP/1.1\r\nHost: x\r\n" + std::string(lm) + "\r\n", false, "304"},
      {"GET /netinstall/nothing HTTP/1.1\r\nHost: x\r\n\r\n", false, "404"},
  };
  for (const auto& step : steps) {
    c.send(step.request);
    std::string answer = c.readAnswer(step.head);
    // "HTTP/1.1 " takes nine characters, so the three status digits start at offset 9.
    EXPECT_EQ(answer.substr(9, 3), step.status) << step.request;
  }
  // Still open: one more request is answered whole.
  c.send("GET /netinstall/small.json HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readAnswer()), "{}");
}

TEST(FileAnswersOnOneConnection, LongListingIsChunkedOrCloseDelimited) {
  TempTree tree;
  tree.dir("many");
  std::string expected =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  // Numbers of equal width make creation order the same as byte order, so the expected page needs
  // no sorting. Each line is 40 bytes long, which gives 4000 bytes for the 100 links.
  for (int i = 100; i < 200; ++i) {
    std::string name = "file-" + std::to_string(i) + ".rpm";
    tree.file("many/" + name, "");
    expected += "<a href=\"" + name + "\">" + name + "</a>\n";
  }
  expected += "</pre>\n";
  tree.touch("many");
  // Guards the premise of the test: a shorter page might be sent with a Content-Length and never
  // reach the framing checked here.
  ASSERT_GT(expected.size(), 2048u);
  TestServer server(singleRoute("/netinstall/", treeHandler("/netinstall/", tree.path())));

  Client c(server.port());
  c.send("GET /netinstall/many/ HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string chunked = c.readAnswer();
  EXPECT_NE(chunked.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(chunked.find("Content-Length"), std::string::npos);
  // Undo the chunk framing.
  std::string body, framed = bodyOf(chunked);
  // Each chunk is a hexadecimal size, CRLF, the data and CRLF. For "5\r\nhello\r\n0\r\n\r\n", eol
  // is 1, the data starts at 3 and pos moves to 1+2+5+2 = 10, where the size 0 ends the loop.
  for (size_t pos = 0;;) {
    size_t eol = framed.find("\r\n", pos);
    size_t size = std::stoul(framed.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    body += framed.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  EXPECT_EQ(body, expected);
  c.send("HEAD /netinstall/many/ HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.readAnswer(true);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;

  // HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body, which
  // is compared without unframing.
  std::string old = exchange(server.port(), "GET /netinstall/many/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(bodyOf(old), expected);
}

}  // namespace

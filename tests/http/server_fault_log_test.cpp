// Every answer of 500 or more leaves a line with the request and the real cause, made where the
// answer is made; answers below 500 leave none. Against a real server, reading its log.
#include "http/routing/server_fault_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/tree_handler.h"
#include "support/single_route.h"
#include "support/temp_tree.h"
#include "support/test_server.h"

namespace {

// The status code of an answer.
std::string statusOf(const std::string& answer) {
  return answer.substr(9, 3);
}

TEST(ServerFaultLog, EachAnswerOf500OrMoreNamesTheRequestAndTheCause) {
  TempTree tree;
  tree.dir("root");
  tree.link("b", "root/a");  // a loop of symbolic links
  tree.link("a", "root/b");
  tree.link("new\nline", "root/new\nline");  // a loop of one, a line feed in its name
  tree.file("root/present", "x");
  tree.file("rootfile", "not a directory");
  const std::string root = tree.path("root");
  const std::string loopReason = ": too many levels of symbolic links";
  // A tree as meant, and one whose root is a file.
  const Handler netinstall = singleRoute("/netinstall/", treeHandler("/netinstall/", root));
  const Handler broken =
      singleRoute("/kickstarts/", treeHandler("/kickstarts/", tree.path("rootfile")));
  TestServer server([netinstall, broken](Answer& w, const Request& r) {
    (r.path.starts_with("/kickstarts/") ? broken : netinstall)(w, r);
  });

  const struct {
    std::string request;
    std::string status;
    std::vector<std::string> lines;
  } cases[] = {
      {"GET /netinstall/a HTTP/1.1\r\nHost: x\r\n\r\n",
       "500",
       {"http: answered 500 to GET /netinstall/a: open " + root + "/a" + loopReason}},
      {"HEAD /netinstall/a?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "500",
       {"http: answered 500 to HEAD /netinstall/a?x=1: open " + root + "/a" + loopReason}},
      // The target as sent holds no control byte; the decoded name in the cause does.
      {"GET /netinstall/new%0Aline HTTP/1.1\r\nHost: x\r\n\r\n",
       "500",
       {"http: answered 500 to GET /netinstall/new%0Aline: open " + root + "/new\\x0aline" +
        loopReason}},
      {"GET /kickstarts/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "500",
       {"http: answered 500 to GET /kickstarts/: " + tree.path("rootfile") +
        " is not a directory"}},
      // Too long a name to open: the line keeps the first 1,024 bytes of each piece.
      {"GET /netinstall/" + std::string(5000, 'n') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "500",
       {"http: answered 500 to GET /netinstall/" + std::string(1012, 'n') +
        "... (5012 bytes): open " + (root + "/" + std::string(5000, 'n')).substr(0, 1019) +
        "... (" + std::to_string(root.size() + 5026) + " bytes)"}},
      // Refused by the front before any handler: the request line is all there is.
      {"GET /netinstall/present HTTP/2.0\r\nHost: x\r\n\r\n",
       "505",
       {"http: answered 505 to GET /netinstall/present: unsupported protocol version"}},
      {"POST /v1/boot/aa HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "501",
       {"http: answered 501 to POST /v1/boot/aa: unsupported transfer encoding"}},
      // Below 500: no line.
      {"GET /netinstall/present HTTP/1.1\r\nHost: x\r\n\r\n", "200", {}},
      {"GET /netinstall/absent HTTP/1.1\r\nHost: x\r\n\r\n", "404", {}},
      {"GET /netinstall/present HTTP/1.1\r\n\r\n", "400", {}},
      {"GET /netinstall/present HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
       "Content-Length: 2\r\n\r\n",
       "400",
       {}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Client client(server.port());
    client.send(c.request.substr(0, c.request.size() - 2) + "Connection: close\r\n\r\n");
    const std::string answer = client.readUntilClose();
    EXPECT_EQ(statusOf(answer), c.status) << c.request;
    EXPECT_EQ(log.lines(), c.lines) << c.request;
  }
}

}  // namespace

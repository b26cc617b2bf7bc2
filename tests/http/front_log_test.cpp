// The lines a front's handlers log, while the log's writer thread writes them: out before the
// client sees its connection end, whichever way it ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "http/front/server.h"
#include "support/test_server.h"

namespace {

void loggingHandler(Answer& w, const Request& r) {
  logf("served %s", r.target);
  w.write("ok\n");
}

TEST(FrontLog, AHandlersLinesAreOutBeforeItsClientSeesTheEnd) {
  struct Case {
    const char* name;
    std::string last;
  } cases[] = {
      {"closed after the answer", "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"half-closed, a large body left unread",
       "POST /last HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
           std::string(1000, 'x')},
  };
  for (const Case& c : cases) {
    LogCapture log;
    LogWriterThread writer;
    TestServer server(loggingHandler);
    Client client(server.port());
    // Lines keep coming, so the writer gathers them rather than waiting to be woken.
    for (int i = 0; i < 20; ++i) {
      client.send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      client.readAnswer();
    }
    client.send(c.last);
    EXPECT_NE(client.readUntilClose().find("Connection: close\r\n"), std::string::npos) << c.name;
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines.size(), 21u) << c.name;
    EXPECT_EQ(lines.empty() ? "" : lines.back(), "served /last") << c.name;
  }
}

}  // namespace

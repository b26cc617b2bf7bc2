/*
 * Checks the boot handler's answers and log lines, mostly by sending requests to a TestServer over
 * a temporary kickstart tree. A test adds its files, calls start() and then request(), which needs
 * the running server; the result is compared with text built by document() and okResponse().
 * LogCapture collects the lines logged meanwhile. Where a test needs a failing write or another
 * working directory, it calls the handler directly with one of two Answer subclasses.
 */
#include "boot/boot_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "support/single_route.h"
#include "support/temp_tree.h"
#include "support/test_server.h"

namespace {
using Lines = std::vector<std::string>;

const std::string kBase = "http://boot.example:8080";
const std::string kDefaultOs = "Fedora-Server-43-netinstall-ssacli";

// Names are compared whole: the default name with "-old" added is chosen only because it comes
// first in its list. An empty list still gives the default name, so the result is not necessarily
// a listed one.
TEST(SelectOS, DefaultWhenListedElseFirstElseDefault) {
  const struct {
    std::vector<std::string> available;
    std::string expected;
  } cases[] = {
      {{"Alma-9", "Fedora-Server-43-netinstall", kDefaultOs}, kDefaultOs},
      {{kDefaultOs}, kDefaultOs},
      {{"Alma-9", "Fedora-Server-43-netinstall"}, "Alma-9"},
      {{kDefaultOs + "-old"}, kDefaultOs + "-old"},
      {{}, kDefaultOs},
  };
  for (const auto& c : cases) EXPECT_EQ(selectOS(c.available, kDefaultOs), c.expected);
}

// The document for `os`, with "inst.ks" for `ksMac` when given (texts already JSON-escaped).
std::string document(const std::string& os, const std::string& ksMac = "") {
  // The fragment brings its own trailing comma, so leaving it out still gives valid JSON. It
  // stands before inst.repo because the encoder sorts the keys.
  std::string ks =
      ksMac.empty() ? "" : "\"inst.ks\":\"" + kBase + "/kickstarts/" + ksMac + ".ks\",";
  return "{\"kernel\":\"" + kBase + "/netinstall/" + os + "/images/pxeboot/vmlinuz\"," +
         "\"initrd\":[\"" + kBase + "/netinstall/" + os + "/images/pxeboot/initrd.img\"]," +
         "\"cmdline\":{" + ks + "\"inst.repo\":\"" + kBase + "/netinstall/" + os + "/\"}}\n";
}

// A HEAD answer announces the length of the body it leaves out, so callers pass the full body in
// both cases.
std::string okResponse(const std::string& body, bool head = false) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + (head ? "" : body);
}

// A kickstart root at <tmp>/x/ks with a sibling <tmp>/x/ks2 that must stay out of reach.
class BootEndpoint : public ::testing::Test {
 protected:
  // The outside files really exist, so a lookup that left the root would find them and change the
  // answer; if they were absent, it would look like a plain miss. The name ks2 begins with ks,
  // which catches a check that compares only the root's text as a prefix.
  BootEndpoint() {
    ksRoot = tree.dir("x/ks");
    tree.file("x/ks2/a.ks", "outside");
    tree.file("x/secret.ks", "outside");
  }

  // Separate from the constructor so that a test can choose the OS list. In the default list
  // kDefaultOs comes second, so an answer that names it shows that the first entry was not simply
  // taken.
  void start(std::vector<std::string> available = {"Alma-9", kDefaultOs}) {
    server = std::make_unique<TestServer>(singleRoute(
        "/v1/boot/", bootHandler(BootConfig{ksRoot, kBase, kDefaultOs, std::move(available)})));
  }

  // The Date value differs from run to run; masked to "X", the whole response can be compared as
  // one string.
  std::string request(const std::string& target, const std::string& method = "GET") {
    return maskDate(exchange(server->port(), method + " " + target +
                                                 " HTTP/1.1\r\nHost: boot\r\n"
                                                 "Content-Length: 0\r\n\r\n"));
  }

  TempTree tree;
  std::string ksRoot;
  // Declared after the tree and so destroyed before it: the server goes away while the directory
  // it serves still exists.
  std::unique_ptr<TestServer> server;
};

TEST_F(BootEndpoint, WorkedExamplesWithAndWithoutKickstart) {
  tree.file("x/ks/01:23:45:67:89:ab.ks", "text");
  start();
  LogCapture log;
  EXPECT_EQ(request("/v1/boot/01:23:45:67:89:ab"),
            okResponse(document(kDefaultOs, "01:23:45:67:89:ab")));
  EXPECT_EQ(request("/v1/boot/01:23:45:67:89:ac"), okResponse(document(kDefaultOs)));
  EXPECT_EQ(log.lines(), (Lines{
                             "Boot request for MAC: 01:23:45:67:89:ab",
                             "  Found kickstart: " + ksRoot + "/01:23:45:67:89:ab.ks",
                             "Boot request for MAC: 01:23:45:67:89:ac",
                             "  No kickstart for 01:23:45:67:89:ac, default boot",
                         }));
}

// The answer carries the MAC text as decoded from the path, less its trailing slashes, while the
// log names the cleaned file path. So "rack1/%2e%2e/rack1/node7" keeps its ".." in inst.ks, but
// the log shows "rack1/node7.ks".
TEST_F(BootEndpoint, MacTextAndKickstartLookup) {
  tree.file("x/ks/01:23:45:67:89:ab.ks");
  tree.file("x/ks/aa:bb.ks");
  tree.file("x/ks/AA-BB.ks");
  tree.file("x/ks/rack1/node7.ks");
  // A directory with a matching name counts as a kickstart, and so does a link whose target
  // exists. A dangling link does not, so the lookup follows links and asks only whether something
  // is there.
  tree.dir("x/ks/dirmac.ks");
  tree.file("x/ks/real/target");
  tree.link("real/target", "x/ks/linked.ks");
  tree.link("real/missing", "x/ks/dangling.ks");
  start();

  const struct {
    const char* target;
    std::string mac;    // as taken from the path
    std::string found;  // the kickstart found, relative to the root; "" for none
  } cases[] = {
      {"/v1/boot/01:23:45:67:89:ab/", "01:23:45:67:89:ab", "01:23:45:67:89:ab.ks"},
      {"/v1/boot/01:23:45:67:89:ab%2F%2F/", "01:23:45:67:89:ab", "01:23:45:67:89:ab.ks"},
      {"/v1/boot/aa%3Abb", "aa:bb", "aa:bb.ks"},
      {"/v1/boot/AA-BB?x=1", "AA-BB", "AA-BB.ks"},
      {"/v1/boot/aa-bb", "aa-bb", ""},
      {"/v1/boot/rack1/node7", "rack1/node7", "rack1/node7.ks"},
      {"/v1/boot/rack1/%2e%2e/rack1/node7", "rack1/../rack1/node7", "rack1/node7.ks"},
      {"/v1/boot/dirmac", "dirmac", "dirmac.ks"},
      {"/v1/boot/linked", "linked", "linked.ks"},
      {"/v1/boot/dangling", "dangling", ""},
      {"/v1/boot/%2e%2e/%2e%2e/etc/passwd", "../../etc/passwd", ""},
      {"/v1/boot/%2e%2e/secret", "../secret", ""},
      {"/v1/boot/%2e%2e/ks2/a", "../ks2/a", ""},
      {"/v1/boot/..%2fks2%2fa", "../ks2/a", ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // A MAC without a kickstart is no error: the answer is still 200, only without inst.ks.
    const bool found = !c.found.empty();
    EXPECT_EQ(request(c.target), okResponse(document(kDefaultOs, found ? c.mac : ""))) << c.target;
    EXPECT_EQ(log.lines(), (Lines{"Boot request for MAC: " + c.mac,
                                  found ? "  Found kickstart: " + ksRoot + "/" + c.found
                                        : "  No kickstart for " + c.mac + ", default boot"}))
        << c.target;
  }
}

// A std::string can hold the decoded %00, but a system call reads its path only up to the first
// NUL. "probe\0.ks" would then name the existing file "probe" and be reported as found.
TEST_F(BootEndpoint, NulByteDoesNotCutTheKickstartPath) {
  tree.file("x/ks/probe");  // what the path cut at the NUL would name
  start();
  LogCapture log;
  EXPECT_EQ(request("/v1/boot/probe%00"), okResponse(document(kDefaultOs)));
  EXPECT_EQ(log.lines(), (Lines{"Boot request for MAC: probe\\x00",
                                "  No kickstart for probe\\x00, default boot"}));
}

TEST_F(BootEndpoint, EveryMethodAnsweredAlikeHeadWithoutBody) {
  tree.file("x/ks/m1.ks");
  start();
  const std::string body = document(kDefaultOs, "m1");
  LogCapture log;
  EXPECT_EQ(request("/v1/boot/m1", "HEAD"), okResponse(body, true));
  EXPECT_EQ(request("/v1/boot/m1", "POST"), okResponse(body));
  // Two lines for each of the two queries, so HEAD is logged just as POST is.
  EXPECT_EQ(log.lines().size(), 4u);
}

TEST_F(BootEndpoint, MissingMacAndForeignPathsAreNotLogged) {
  start();
  LogCapture log;
  // The length 20 is the 19 characters of the message plus its line feed.
  const std::string missing =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 20\r\n\r\n"
      "missing MAC address\n";
  EXPECT_EQ(request("/v1/boot/"), missing);
  // "%2F" decodes to a slash, which is dropped as a trailing one and leaves no MAC text.
  EXPECT_EQ(request("/v1/boot/%2F"), missing);
  // Routing sends the bare prefix on before the handler sees it.
  EXPECT_EQ(request("/v1/boot"),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /v1/boot/\r\nDate: X\r\nContent-Length: 44\r\n\r\n"
            "<a href=\"/v1/boot/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(log.text(), "");
}

TEST_F(BootEndpoint, TextsEscapedInTheDocument) {
  // & < > quote backslash 0x1F 0xFF and a well-formed é, in the OS name and the MAC text.
  const std::string odd = "a&b<c>d\"e\\f\x1fg\xffh\xc3\xa9";
  const std::string escaped = "a\\u0026b\\u003cc\\u003ed\\\"e\\\\f\\u001fg\\ufffdh\xc3\xa9";
  const std::string encoded = "a%26b%3Cc%3Ed%22e%5Cf%1Fg%FFh%C3%A9";
  tree.file("x/ks/" + odd + ".ks");
  // The default OS is not in this list, so the first entry is chosen and the odd text reaches the
  // OS name too.
  start({odd, "z"});
  LogCapture log;
  EXPECT_EQ(bodyOf(request("/v1/boot/" + encoded)), document(escaped, escaped));
  // The log shows the texts byte for byte but for control bytes.
  const std::string logged = "a&b<c>d\"e\\f\\x1fg\xffh\xc3\xa9";
  EXPECT_EQ(log.lines(), (Lines{"Boot request for MAC: " + logged,
                                "  Found kickstart: " + ksRoot + "/" + logged + ".ks"}));
}

TEST_F(BootEndpoint, LineFeedInMacCannotForgeLogLines) {
  tree.file("x/ks/evil\nmac.ks");
  start();
  LogCapture log;
  // Decoded, this starts with a line feed and goes on like a dated log line. Written raw it would
  // stand as an entry of its own; escaped as \x0a it stays inside the line that quotes it.
  const std::string forged = "%0A2025/01/01%2000:00:00%20Found%20OS:%20x";
  EXPECT_EQ(bodyOf(request("/v1/boot/evil%0Amac")), document(kDefaultOs, "evil\\nmac"));
  request("/v1/boot/z" + forged);
  EXPECT_EQ(log.lines(),
            (Lines{
                "Boot request for MAC: evil\\x0amac",
                "  Found kickstart: " + ksRoot + "/evil\\x0amac.ks",
                "Boot request for MAC: z\\x0a2025/01/01 00:00:00 Found OS: x",
                "  No kickstart for z\\x0a2025/01/01 00:00:00 Found OS: x, default boot",
            }));
}

TEST_F(BootEndpoint, TheAnswerDoesNotWaitForItsLogLines) {
  if (everyHandlerHandedOver()) GTEST_SKIP() << "a handler handed over writes its lines first";
  start();
  // A log that takes nothing: a full pipe, as a stalled journal would be.
  int log[2];
  // Non-blocking while the pipe is being filled, so that the write to a full pipe fails and ends
  // the loop instead of hanging the test.
  ASSERT_EQ(::pipe2(log, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(log[1], block.data(), block.size()) > 0) {
  }
  // Clears O_NONBLOCK on the write end, so a log write now waits until someone reads. The read end
  // has flags of its own and stays non-blocking, which is why the loop below polls before each
  // read.
  ASSERT_EQ(::fcntl(log[1], F_SETFL, 0), 0);
  setLogFd(log[1]);

  Client client(server->port());
  client.send("GET /v1/boot/aa HTTP/1.1\r\nHost: boot\r\n\r\n");
  // The pipe is still full here. A handler that wrote its lines before answering would be stuck in
  // that write, and no answer would arrive.
  EXPECT_EQ(maskDate(client.readAnswer()), okResponse(document(kDefaultOs)));

  // Drained, the pipe takes the lines, which were only waiting.
  std::string logged;
  char buf[4096];
  // The search runs over all text read so far, because the filler comes first and a read can end
  // in the middle of a line. The five-second poll ends the loop if the lines never come.
  while (logged.find("No kickstart for aa") == std::string::npos) {
    pollfd p{log[0], POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    const ssize_t n = ::read(log[0], buf, sizeof buf);
    if (n <= 0) break;
    logged.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(logged.find("Boot request for MAC: aa\n"), std::string::npos);
  // Logging moves to standard error before the pipe is closed, so later lines do not go to a
  // closed or reused descriptor.
  setLogFd(2);
  ::close(log[0]);
  ::close(log[1]);
}

TEST_F(BootEndpoint, ConcurrentQueriesEachGetTheirOwnAnswer) {
  for (int i = 0; i < 4; ++i) tree.file("x/ks/m" + std::to_string(i) + ".ks");
  start();
  LogCapture log;
  std::vector<std::thread> clients;
  // One counter per thread, each thread writing only its own element, so no lock is needed; they
  // are read after the joins. A vector<bool> would not do, since its elements share bytes.
  std::vector<int> wrong(8, 0);
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      const std::string mac = "m" + std::to_string(i);
      // Only m0 to m3 have a file, so half of the clients expect inst.ks, and an answer that
      // reached the wrong client would differ.
      const std::string expected = okResponse(document(kDefaultOs, i < 4 ? mac : ""));
      for (int k = 0; k < 20; ++k) wrong[i] += request("/v1/boot/" + mac) != expected;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  const Lines lines = log.lines();
  // 8 clients with 20 queries of 2 lines make 320. This has to be an ASSERT, because the loop
  // below reads lines[i + 1] and relies on an even count.
  ASSERT_EQ(lines.size(), 8u * 20 * 2);
  for (size_t i = 0; i < lines.size(); i += 2) {
    // The two lines of one query stay together.
    ASSERT_EQ(lines[i].rfind("Boot request for MAC: m", 0), 0u) << lines[i];
    // 22 is the length of "Boot request for MAC: ", so the rest of the line is the MAC text.
    const std::string mac = lines[i].substr(22);
    EXPECT_TRUE(lines[i + 1] == "  Found kickstart: " + ksRoot + "/" + mac + ".ks" ||
                lines[i + 1] == "  No kickstart for " + mac + ", default boot")
        << lines[i + 1];
  }
}

// A response whose writes fail, to see the handler's reaction without a network fault.
class FailingWriter : public Answer {
 public:
  HeaderFields& header() override { return header_; }
  void setStatus(int) override {}
  // Keeps the bytes and then reports none written, so a handler that retried or wrote in pieces
  // would leave more than one entry in `written`.
  WriteResult write(std::string_view bytes) override {
    written.emplace_back(bytes);
    return {0, Error("write tcp 127.0.0.1:8080->127.0.0.1:5000: broken pipe")};
  }
  WriteResult sendFile(int, int64_t, int64_t) override { return {0, Error("unused")}; }

  std::vector<std::string> written;

 private:
  HeaderFields header_;
};

TEST(BootHandler, FailedWriteIsLoggedOnce) {
  TempTree tree;
  RouteHandler h = bootHandler(BootConfig{tree.path(), kBase, kDefaultOs, {}});
  FailingWriter w;
  Request r;
  r.method = "GET";
  r.path = "/v1/boot/aa";
  r.sentPath = r.path;
  LogCapture log;
  // The handler takes the MAC text from the third argument; the roots test further down passes an
  // empty request and still gets its answer.
  h(w, r, "aa");
  EXPECT_EQ(w.written, Lines{document(kDefaultOs)}) << "the whole document in one write";
  EXPECT_EQ(w.header().get("Content-Type"), "application/json");
  EXPECT_EQ(
      log.lines(),
      (Lines{"Boot request for MAC: aa", "  No kickstart for aa, default boot",
             "Error encoding response: write tcp 127.0.0.1:8080->127.0.0.1:5000: broken pipe"}));
}
// An answer that keeps what the handler writes.
class KeptAnswer : public Answer {
 public:
  HeaderFields& header() override { return header_; }
  void setStatus(int) override {}
  // Reports the full length and no error, so the handler sees a complete write.
  WriteResult write(std::string_view bytes) override {
    body.append(bytes);
    return {static_cast<int64_t>(bytes.size()), {}};
  }
  WriteResult sendFile(int, int64_t, int64_t) override { return {0, Error("unused")}; }

  std::string body;

 private:
  HeaderFields header_;
};

// Roots as an admin may write them, relative to the service's working directory or not yet
// clean: each finds the kickstart below it, and nothing beside it.
TEST(BootKickstartRoot, FoundUnderRootsNotWrittenClean) {
  TempTree tree;
  tree.file("x/ks/aa:bb.ks", "text");
  tree.file("x/secret.ks", "outside");
  tree.dir("x/ks2");
  const struct {
    std::string cwd;  // below the tree
    std::string root;
  } cases[] = {
      {"x/ks", "."},
      {"x/ks", "./"},
      {"x", "ks/"},
      {"x", "./ks//"},
      {"x/ks2", "../ks"},
      {"", tree.path("x") + "//ks"},
      {"", tree.path("x/ks/../ks/")},
  };
  // With a null buffer getcwd allocates the result, which is freed at the end. The working
  // directory belongs to the whole process, so it is restored for the tests that follow.
  char* before = ::getcwd(nullptr, 0);
  for (const auto& c : cases) {
    ASSERT_EQ(::chdir(tree.path(c.cwd).c_str()), 0);
    // Created only after the chdir, so a relative root means the same directory whether it is
    // resolved here or at the request.
    RouteHandler h = bootHandler(BootConfig{c.root, kBase, kDefaultOs, {}});
    // From x/ks, "../secret" and "../../x/secret" both lead to the existing x/secret.ks, the
    // second by climbing further and coming back down. Finding it would put inst.ks into the
    // answer.
    for (const std::string mac : {"aa:bb", "../secret", "../../x/secret", "../x/secret"}) {
      KeptAnswer w;
      Request r;
      LogCapture log;
      h(w, r, mac);
      const bool found = mac == "aa:bb";
      EXPECT_EQ(w.body, document(kDefaultOs, found ? mac : ""))
          << "root " << c.root << ", MAC " << mac;
      ASSERT_EQ(log.lines().size(), 2u);
      EXPECT_EQ(log.lines()[1].rfind(found ? "  Found kickstart: " : "  No kickstart", 0), 0u)
          << "root " << c.root << ", MAC " << mac;
    }
  }
  ASSERT_EQ(::chdir(before), 0);
  ::free(before);
}

}  // namespace

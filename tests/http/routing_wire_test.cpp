// Routing as clients meet it: a real server on loopback, exact response bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "http/routing/router.h"
#include "support/common_answers.h"
#include "support/test_server.h"

namespace {

// Ignores the request and writes a fixed text, so the body of an answer tells which route was
// chosen. The text is captured by value because the handler outlives this call.
RouteHandler marker(std::string text) {
  return [text](Answer& w, const Request&, std::string_view) {
    w.header().set("Content-Type", "text/plain");
    w.write(text);
  };
}

// Answers are compared byte for byte, so header order matters here. "Date: X" is what ask leaves
// after masking.
std::string okWith(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Puts the location unchanged in both header and body, so it suits only locations that need no
// HTML escaping and hold no raw bytes from 0x80 up. The body is 35 bytes plus the location: 44 for
// "/v1/boot/".
std::string movedForGet(const std::string& location) {
  std::string body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Location: " +
         location + "\r\nDate: X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

class RoutingWire : public ::testing::Test {
 protected:
  RoutingWire() {
    // The server's callback holds a copy of this pointer, which keeps the router alive after the
    // constructor returns.
    auto router = std::make_shared<Router>();
    router->handle("/v1/boot/", marker("boot\n"));
    router->handle("/netinstall/", marker("netinstall\n"));
    router->handle("/kickstarts/", marker("kickstarts\n"));
    // Started only after the routes are registered, so no request can meet a partly filled router.
    server_ = std::make_unique<TestServer>(
        [router](Answer& w, const Request& r) { router->route(w, r); });
  }

  // One request on `c`; the answer with its date masked.
  static std::string ask(Client& c, const std::string& method, const std::string& target) {
    // No "Connection: close" is sent, which lets a test ask again on the same client.
    c.send(method + " " + target + " HTTP/1.1\r\nHost: test\r\n\r\n");
    // The reader must be told about HEAD, since such an answer ends at its blank line.
    return maskDate(c.readAnswer(method == "HEAD"));
  }
  // Opens a new connection for each request; tests about a kept connection use the overload that
  // takes a client.
  std::string ask(const std::string& method, const std::string& target) {
    Client c(server_->port());
    return ask(c, method, target);
  }

  std::unique_ptr<TestServer> server_;
};

TEST_F(RoutingWire, RedirectsToCanonicalPaths) {
  // The target "/kickstarts/../favicon.ico" is redirected although no route covers the result:
  // cleaning comes before the search for a handler.
  const struct {
    std::string target;
    std::string location;
  } cases[] = {
      {"/v1/boot", "/v1/boot/"},
      {"/v1/boot?x=1", "/v1/boot/?x=1"},
      {"/netinstall", "/netinstall/"},
      {"/kickstarts", "/kickstarts/"},
      {"//v1/boot", "/v1/boot/"},
      {"/v1//boot/aa:bb", "/v1/boot/aa:bb"},
      {"/netinstall/a/./b/../c?q", "/netinstall/a/c?q"},
      {"/netinstall//my%20file", "/netinstall/my%20file"},
      {"/kickstarts/../favicon.ico", "/favicon.ico"},
      // Escapes stay as the client wrote them; raw bytes from 0x80 up become lower-case escapes.
      {"/netinstall//a%7cb|c", "/netinstall/a%7cb|c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("GET", c.target), movedForGet(c.location)) << c.target;

  // Spelled out in full so that the body is also checked without the help of movedForGet.
  EXPECT_EQ(bodyOf(ask("GET", "/v1/boot")), "<a href=\"/v1/boot/\">Moved Permanently</a>.\n\n");
  // The header carries the query as sent; the HTML body escapes it.
  EXPECT_EQ(ask("GET", "/kickstarts?a&b='c'"),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /kickstarts/?a&b='c'\r\nDate: X\r\nContent-Length: 67\r\n\r\n"
            "<a href=\"/kickstarts/?a&amp;b=&#39;c&#39;\">Moved Permanently</a>.\n\n");
}

// The length of 52 counts the two raw bytes left in the body (35 + 17), not the six characters
// they become in the header.
TEST_F(RoutingWire, NonAsciiPathIsEscapedInLocationOnly) {
  EXPECT_EQ(ask("GET", "/netinstall//caf\xc3\xa9"),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /netinstall/caf%c3%a9\r\nDate: X\r\nContent-Length: 52\r\n\r\n"
            "<a href=\"/netinstall/caf\xc3\xa9\">Moved Permanently</a>.\n\n");
}

// GET gets a type and a body, HEAD the type but neither body nor length, and other methods an
// empty body with no type.
TEST_F(RoutingWire, RedirectBodyAndTypeDependOnMethod) {
  EXPECT_EQ(ask("HEAD", "/v1/boot"),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /v1/boot/\r\nDate: X\r\n\r\n");
  EXPECT_EQ(ask("POST", "/v1/boot"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /v1/boot/\r\nDate: X\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(ask("DELETE", "/netinstall//x?y"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /netinstall/x?y\r\nDate: X\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST_F(RoutingWire, MatchingPathsReachTheirHandlerWhateverTheMethod) {
  // The escaped dots in "/netinstall/%2e%2e/x" are not cleaned, so that request reaches its
  // handler without a redirect.
  const struct {
    std::string method;
    std::string target;
    std::string body;
  } cases[] = {
      {"GET", "/v1/boot/aa:bb?x=1", "boot\n"}, {"DELETE", "/v1/boot/aa", "boot\n"},
      {"PUT", "/v1/bo%6Ft/aa", "boot\n"},      {"GET", "/netinstall/%2e%2e/x", "netinstall\n"},
      {"GET", "/netinstall/", "netinstall\n"}, {"OPTIONS", "/kickstarts/a.ks", "kickstarts\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.method, c.target), okWith(c.body)) << c.target;
}

TEST_F(RoutingWire, UnroutedPathsGetNotFoundAndTheConnectionStaysOpen) {
  // One client serves the whole test, so an answer that closed the connection would make the next
  // request fail.
  Client c(server_->port());
  for (const char* target : {"/", "/v1/bootx", "/favicon.ico", "/v1%2Fboot/aa", "/v1/"}) {
    EXPECT_EQ(ask(c, "GET", target), kNotFound) << target;
  }
  // Same connection, still served.
  EXPECT_EQ(ask(c, "GET", "/v1/boot/aa"), okWith("boot\n"));
  // A redirect must leave the connection usable too, which the request after it shows.
  EXPECT_EQ(ask(c, "GET", "/v1/boot"), movedForGet("/v1/boot/"));
  EXPECT_EQ(ask(c, "GET", "/kickstarts/x"), okWith("kickstarts\n"));
}

TEST_F(RoutingWire, ConnectPathsAreMatchedAsSent) {
  EXPECT_EQ(ask("CONNECT", "/v1/boot/aa"), okWith("boot\n"));
  EXPECT_EQ(ask("CONNECT", "/v1//boot/aa"), kNotFound);
  // As a GET this path would be redirected to "/x"; uncleaned, it still begins with the netinstall
  // pattern.
  EXPECT_EQ(ask("CONNECT", "/netinstall/../x"), okWith("netinstall\n"));
  EXPECT_EQ(ask("CONNECT", "boot.test:443"), kNotFound);
  // The missing closing slash is still added for CONNECT, in the form without a body.
  EXPECT_EQ(ask("CONNECT", "/v1/boot"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /v1/boot/\r\nDate: X\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST_F(RoutingWire, AuthoritiesOutsideUriSyntaxGetThePlainBadRequest) {
  const std::string badRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  // Each refused target is paired with a close neighbour that is accepted, which shows that the
  // authority is at fault and not the absolute form of the target.
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.com.:1.2/v1/boot/aa", "http://example.com.:1/v1/boot/aa"},
      {"http://123.40.56.78:9000:80/v1/boot/aa", "http://123.40.56.78:9000/v1/boot/aa"},
      {"http://[abcd::ef98:0:7654:321].:98/v1/boot/aa",
       "http://[abcd::ef98:0:7654:321]:98/v1/boot/aa"},
      {"http://extra[abcd::ef98:0:7654:321]/v1/boot/aa",
       "http://extra@[abcd::ef98:0:7654:321]/v1/boot/aa"},
      {"http://[abcd::ef98:0:7654:321/v1/boot/aa", "http://[abcd::ef98:0:7654:321]:/v1/boot/aa"},
  };
  for (const auto& [bad, neighbour] : cases) {
    Client c(server_->port());
    c.send(std::string("GET ") + bad + " HTTP/1.1\r\nHost: test\r\n\r\n");
    // This answer carries no length, so only the close marks its end. It has no date either, so
    // nothing is masked.
    EXPECT_EQ(c.readUntilClose(), badRequest) << bad;
    // The neighbour needs a connection of its own, as the refusal has closed the first.
    EXPECT_EQ(ask("GET", neighbour), okWith("boot\n")) << neighbour;
  }
}

}  // namespace

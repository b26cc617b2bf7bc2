/*
 * Checks a permanent redirect at two levels: the text helpers alone, through tables of input and
 * expected output, then the whole answer. For the latter, a fake answer object collects status,
 * fields and body in memory, and the test reads them back after a single call. Escaping differs by
 * destination: the Location field gets percent escapes, the HTML anchor gets entities.
 */
#include "http/routing/redirect.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextCase {
  std::string in;
  std::string want;
};

// A percent sign already present passes through, so an escaped target isn't escaped twice; 0x7f
// stays raw while 0x80 becomes %80.
TEST(EscapeLocation, OnlyBytesAboveAsciiAreEscapedInLowerCaseHex) {
  const TextCase cases[] = {
      {"/v1/boot/", "/v1/boot/"},
      {"/netinstall/my%20file?q=%C3%A9", "/netinstall/my%20file?q=%C3%A9"},
      {"/a?b=\xc3\xa9", "/a?b=%c3%a9"},
      {"/\x80\xff\x7f", "/%80%ff\x7f"},
      {"/a b\"<>'&", "/a b\"<>'&"},
      {"", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(escapeLocation(c.in), c.want) << c.in;
}

TEST(RedirectBody, AnchorWithEscapedTarget) {
  const TextCase cases[] = {
      {"/v1/boot/", "<a href=\"/v1/boot/\">Moved Permanently</a>.\n\n"},
      {"/a?x=1&y=<2>", "<a href=\"/a?x=1&amp;y=&lt;2&gt;\">Moved Permanently</a>.\n\n"},
      {"/\"'", "<a href=\"/&#34;&#39;\">Moved Permanently</a>.\n\n"},
      {"/&amp;", "<a href=\"/&amp;amp;\">Moved Permanently</a>.\n\n"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(redirectBody(c.in), c.want) << c.in;
  // 9 bytes of target plus 35 of fixed markup, both newlines included.
  EXPECT_EQ(redirectBody("/v1/boot/").size(), 44u);
}

// Records what a redirect does to the response, without a connection.
class RecordingWriter : public Answer {
 public:
  HeaderFields& header() override { return header_; }
  void setStatus(int status) override {
    // The first status wins; 0 means none has been set yet.
    if (status_ == 0) status_ = status;
  }
  WriteResult write(std::string_view bytes) override {
    body_.append(bytes);
    return {static_cast<int64_t>(bytes.size()), {}};
  }
  WriteResult sendFile(int, int64_t, int64_t) override { return {0, Error("not supported")}; }

  HeaderFields header_;
  int status_ = 0;
  std::string body_;
};

TEST(WriteRedirect, TypeAndBodyDependOnMethod) {
  struct Case {
    std::string method;
    bool hasType;
    bool hasBody;
  };
  const Case cases[] = {
      {"GET", true, true},   {"HEAD", true, false},    {"POST", false, false},
      {"get", false, false}, {"DELETE", false, false}, {"OPTIONS", false, false},
  };
  for (const Case& c : cases) {
    RecordingWriter w;
    // The target holds raw UTF-8 and an ampersand, so each output shows its own escaping: %c3%a9
    // with a bare & in Location, raw bytes with &amp; in the body.
    writeRedirect(w, c.method, "/x/\xc3\xa9?a&b");
    EXPECT_EQ(w.status_, 301) << c.method;
    EXPECT_EQ(w.header_.get("Location"), "/x/%c3%a9?a&b") << c.method;
    EXPECT_EQ(w.header_.get("Content-Type"), c.hasType ? "text/html; charset=utf-8" : "")
        << c.method;
    EXPECT_EQ(w.body_,
              c.hasBody ? "<a href=\"/x/\xc3\xa9?a&amp;b\">Moved Permanently</a>.\n\n" : "")
        << c.method;
    // Location alone makes 1, Content-Type the second; the count also tells an absent type from an
    // empty one.
    EXPECT_EQ(w.header_.fields().size(), c.hasType ? 2u : 1u) << c.method;
  }
}

}  // namespace

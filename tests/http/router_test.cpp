#include "http/routing/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = RouteDecision::Kind;

const std::vector<std::string> kPatterns = {"/v1/boot/", "/netinstall/", "/kickstarts/"};

struct DecisionCase {
  bool isConnect;
  std::string path;
  std::string query;
  Kind kind;
  size_t route;      // for Handle
  std::string text;  // Redirect: the target; Handle: the part below the pattern, decoded
};

TEST(DecideRoute, Table) {
  const DecisionCase cases[] = {
      // Matches go to their handler.
      {false, "/v1/boot/", "", Kind::Handle, 0, ""},
      {false, "/v1/boot/aa:bb", "x=1", Kind::Handle, 0, "aa:bb"},
      {false, "/v1/boot/aa%3Abb/", "", Kind::Handle, 0, "aa:bb/"},
      {false, "/netinstall/Fedora/images/pxeboot/vmlinuz", "", Kind::Handle, 1,
       "Fedora/images/pxeboot/vmlinuz"},
      {false, "/kickstarts/", "", Kind::Handle, 2, ""},
      // Escaped dots are not cleaned: the handler gets them decoded and confines itself.
      {false, "/netinstall/%2e%2e/x", "", Kind::Handle, 1, "../x"},
      {false, "/netinstall/a%2Fb%00", "", Kind::Handle, 1, std::string("a/b\0", 4)},
      // The part below starts where the pattern ends in the path as sent.
      {false, "/v1/bo%6Ft/a%61", "", Kind::Handle, 0, "aa"},
      {false, "/%6eetinstall/x", "", Kind::Handle, 1, "x"},
      // The closing "/" of a pattern is added by a redirect to the pattern itself.
      {false, "/v1/boot", "", Kind::Redirect, 0, "/v1/boot/"},
      {false, "/v1/boot", "x=1", Kind::Redirect, 0, "/v1/boot/?x=1"},
      {false, "/netinstall", "", Kind::Redirect, 0, "/netinstall/"},
      {false, "/kickstarts", "a=%20b", Kind::Redirect, 0, "/kickstarts/?a=%20b"},
      {false, "/v1/bo%6Ft", "", Kind::Redirect, 0, "/v1/boot/"},
      {false, "//v1/boot", "", Kind::Redirect, 0, "/v1/boot/"},
      {false, "/v1/./boot", "", Kind::Redirect, 0, "/v1/boot/"},
      {false, "/x/../v1/boot", "q", Kind::Redirect, 0, "/v1/boot/?q"},
      // Cleaning redirects, whether or not the cleaned path has a route.
      {false, "/v1//boot/aa:bb", "", Kind::Redirect, 0, "/v1/boot/aa:bb"},
      {false, "/netinstall/a/./b/../c", "q", Kind::Redirect, 0, "/netinstall/a/c?q"},
      {false, "/netinstall//my%20file", "", Kind::Redirect, 0, "/netinstall/my%20file"},
      {false, "/v1/boot//", "", Kind::Redirect, 0, "/v1/boot/"},
      {false, "//favicon.ico", "", Kind::Redirect, 0, "/favicon.ico"},
      {false, "/a/..", "", Kind::Redirect, 0, "/"},
      {false, "", "", Kind::Redirect, 0, "/"},
      {false, "v1/boot/x", "", Kind::Redirect, 0, "/v1/boot/x"},
      // Nothing covers these.
      {false, "/", "", Kind::NotFound, 0, ""},
      {false, "/v1/bootx", "", Kind::NotFound, 0, ""},
      {false, "/v1/", "", Kind::NotFound, 0, ""},
      {false, "/favicon.ico", "", Kind::NotFound, 0, ""},
      {false, "/v1%2Fboot", "", Kind::NotFound, 0, ""},
      {false, "/v1/boot%", "", Kind::NotFound, 0, ""},
      // CONNECT: matched and slash-redirected as sent, never cleaned.
      {true, "/v1/boot/aa", "", Kind::Handle, 0, "aa"},
      {true, "/v1/boot", "q", Kind::Redirect, 0, "/v1/boot/?q"},
      {true, "/v1//boot/aa", "", Kind::NotFound, 0, ""},
      {true, "//v1/boot", "", Kind::NotFound, 0, ""},
      {true, "/netinstall/../v1/boot/", "", Kind::Handle, 1, "../v1/boot/"},
      {true, "/netinstall//x", "", Kind::Handle, 1, "/x"},
      {true, "", "", Kind::NotFound, 0, ""},
  };
  for (const DecisionCase& c : cases) {
    RouteDecision d = decideRoute(kPatterns, c.isConnect, c.path, c.query);
    std::string what = (c.isConnect ? "CONNECT " : "") + c.path + "?" + c.query;
    ASSERT_EQ(d.kind, c.kind) << what;
    if (c.kind == Kind::Handle) {
      EXPECT_EQ(d.route, c.route) << what;
      EXPECT_EQ(d.below(), c.text) << what;
    }
    if (c.kind == Kind::Redirect) {
      EXPECT_EQ(d.target, c.text) << what;
    }
  }
}

}  // namespace

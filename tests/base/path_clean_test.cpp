// Lexical path cleaning and joining.
#include "base/path_clean.h"

#include <gtest/gtest.h>

namespace {

// Both forms run on each row, so they have to agree. An empty path becomes ".". A ".." at the root
// is dropped ("/a/../../b" gives "/b"), but a relative path keeps it ("a/../.." gives ".."). "%2e"
// is ordinary text and is not decoded.
TEST(PathClean, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"a/../..", ".."},
      {"../a/../b", "../b"},
      {"a/b/..", "a"},
      {".", "."},
      {"/a/..", "/"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},
  };
  // The buffer form starts from a buffer left over from a longer path.
  std::string reused;
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
    reused = "/a/much/longer/path/left/over";
    cleanPathInto(reused, c.in);
    EXPECT_EQ(reused, c.out) << c.in;
  }
}

TEST(PathClean, Join) {
  EXPECT_EQ(joinPath("/srv/ks", "aa:bb.ks"), "/srv/ks/aa:bb.ks");
  EXPECT_EQ(joinPath("/srv/ks/", "/rack1//node7.ks"), "/srv/ks/rack1/node7.ks");
  // Joining does not confine the result to its first part: "/srv/ks/../../etc/passwd.ks" cleans to
  // "/etc/passwd.ks".
  EXPECT_EQ(joinPath("/srv/ks", "../../etc/passwd.ks"), "/etc/passwd.ks");
  EXPECT_EQ(joinPath("/srv/ks", ""), "/srv/ks");
  // Two empty parts stay empty, unlike cleanPath(""), which gives ".".
  EXPECT_EQ(joinPath("", ""), "");

  std::string reused = "/a/much/longer/path/left/over";
  joinPathInto(reused, "/srv/ks", "../x.ks");
  EXPECT_EQ(reused, "/srv/x.ks");
  joinPathInto(reused, "", "");
  EXPECT_EQ(reused, "");
}

}  // namespace

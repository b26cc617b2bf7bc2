/*
 * Checks how request paths are put in canonical form and compared with route patterns, using two
 * tables of plain string cases. The first cleans each path, cleans the result again, and holds the
 * quick cleanliness test to the same answer. The second asks of each pattern and path whether the
 * pattern covers the path and whether the two are equal. Both treat escapes with care: cleaning
 * leaves them as written, while matching decodes them within a single segment.
 */
#include "http/routing/route_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CleanCase {
  std::string in;
  std::string want;
};

TEST(CleanRoutePath, Table) {
  // A closing slash survives only if the input ends in one: "/a/b/../" loses "b" and gives "/a/".
  // A ".." at the root has nothing to remove and is dropped, so "/../x" gives "/x".
  const CleanCase cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"v1/boot", "/v1/boot"},
      {"v1/boot/", "/v1/boot/"},
      {"/v1/boot", "/v1/boot"},
      {"/v1/boot/", "/v1/boot/"},
      {"/v1/boot//", "/v1/boot/"},
      {"//v1//boot", "/v1/boot"},
      {"/v1//boot/aa:bb", "/v1/boot/aa:bb"},
      {"/netinstall/a/./b/../c", "/netinstall/a/c"},
      {"/netinstall//my%20file", "/netinstall/my%20file"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../x", "/x"},
      {"../x/", "/x/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/..", "/a"},  // the path as sent ends in "..", not "/"
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c/", "/a/..b/.c/"},
      // Escaped dots are not dot elements.
      {"/netinstall/%2e%2e/x", "/netinstall/%2e%2e/x"},
      {"/a/%2E/b", "/a/%2E/b"},
      {"/a/.%2e/b", "/a/.%2e/b"},
      {"/a/%2F/../b", "/a/b"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(cleanRoutePath(c.in), c.want) << "input " << c.in;
    // A redirect target must not need another redirect, so a cleaned path has to come back
    // unchanged.
    EXPECT_EQ(cleanRoutePath(c.want), c.want) << "cleaning " << c.want << " again";
    // The shortcut that skips cleaning must agree with cleaning.
    EXPECT_EQ(isCleanRoutePath(c.in), c.in == c.want) << "input " << c.in;
    EXPECT_TRUE(isCleanRoutePath(c.want)) << c.want;
  }
}

struct MatchCase {
  std::string pattern;
  std::string path;
  bool covers;
  bool equals;
};

TEST(PatternMatch, SegmentsAreDecodedOneByOne) {
  // "/v1/bo%6Ft/" matches because %6F is "o". "/v1%2Fboot/" does not: its first segment decodes to
  // "v1/boot", which is not "v1". In "/v1/boot/%zz" the bad escape lies below the pattern, so it
  // is never compared.
  const MatchCase cases[] = {
      {"/v1/boot/", "/v1/boot/", true, true},
      {"/v1/boot/", "/v1/boot/aa:bb", true, false},
      {"/v1/boot/", "/v1/boot/a/b/", true, false},
      {"/v1/boot/", "/v1/boot", false, false},
      {"/v1/boot/", "/v1/bootx", false, false},
      {"/v1/boot/", "/v1/bootx/", false, false},
      {"/v1/boot/", "/v1/", false, false},
      {"/v1/boot/", "/v2/boot/", false, false},
      {"/v1/boot/", "/", false, false},
      {"/v1/boot/", "", false, false},
      {"/v1/boot/", "v1/boot/", false, false},
      {"/v1/boot/", "//v1/boot/", false, false},
      {"/v1/boot/", "/V1/boot/", false, false},
      // Each segment decodes on its own: an escaped letter matches, an escaped "/" does not
      // split a segment.
      {"/v1/boot/", "/v1/bo%6Ft/", true, true},
      {"/v1/boot/", "/%76%31/boot/x", true, false},
      {"/v1/boot/", "/v1%2Fboot/", false, false},
      {"/v1/boot/", "/v1%2fboot/x", false, false},
      // A segment that fails to decode matches nothing, but only the compared ones count.
      {"/v1/boot/", "/v1/bo%6/", false, false},
      {"/v1/boot/", "/v1/boot%/", false, false},
      {"/v1/boot/", "/v1/boot/%zz", true, false},
      {"/netinstall/", "/netinstall/%2e%2e/x", true, false},
      {"/", "/", true, true},
      {"/", "/anything", true, false},
      {"/", "", false, false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(patternCovers(c.pattern, c.path), c.covers) << c.pattern << " covers " << c.path;
    // Equality is the narrower test: it fails once anything follows the pattern, as in
    // "/v1/boot/aa:bb", which is still covered.
    EXPECT_EQ(patternEquals(c.pattern, c.path), c.equals) << c.pattern << " equals " << c.path;
  }
}

}  // namespace

/*
 * Checks the path helpers on plain strings, then how a failed open or stat is sorted into a
 * LookupFailure. Only the open cases touch the disk, through a temporary tree with one regular
 * file written to it.
 */
#include "files/tree_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>

#include "files/open_failure.h"
#include "support/temp_tree.h"

namespace {
TEST(TreePath, PutsASlashInFront) {
  EXPECT_EQ(treePathOf(""), "/");
  EXPECT_EQ(treePathOf("Fedora/images"), "/Fedora/images");
  EXPECT_EQ(treePathOf("/x"), "/x");
}

TEST(LastElement, Table) {
  // Trailing slashes do not count, slashes alone stay "/", an empty path gives ".", and dots are
  // not resolved.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},      {"/", "/"},
      {"///", "/"},   {"/Fedora/images", "images"},
      {"/a/b/", "b"}, {"/a/b//", "b"},
      {"a", "a"},     {"/a/.", "."},
      {"/..", ".."},  {"/vmlinuz/", "vmlinuz"},
  };
  for (auto& [path, want] : cases) EXPECT_EQ(lastElement(path), want) << path;
}

TEST(DirectoryRedirectTarget, GuardsNamesThatLookLikeSchemes) {
  EXPECT_EQ(directoryRedirectTarget("/Fedora"), "Fedora/");
  EXPECT_EQ(directoryRedirectTarget("/Fedora/images"), "images/");
  // In a relative redirect "c:d/" would parse as scheme "c", so "./" goes in front; a colon in a
  // parent, as in "/a:b/cd", needs none.
  EXPECT_EQ(directoryRedirectTarget("/c:d"), "./c:d/");
  EXPECT_EQ(directoryRedirectTarget("/a:b/c:d"), "./c:d/");
  EXPECT_EQ(directoryRedirectTarget("/a:b/cd"), "cd/");
  EXPECT_EQ(directoryRedirectTarget("/x:"), "./x:/");
}

TEST(ClassifyOpenFailure, ByErrorNumberThenByWalkingThePath) {
  TempTree tree;
  const std::string dir = tree.path();
  // The unnamed stream closes at the end of this statement, so the file exists before any case
  // below.
  std::ofstream(dir + "/vmlinuz") << "k";

  // Error numbers are passed in by hand: the same absent path gives Missing or Forbidden by number
  // alone.
  EXPECT_EQ(classifyOpenFailure(ENOENT, dir + "/x"), LookupFailure::Missing);
  EXPECT_EQ(classifyOpenFailure(EACCES, dir + "/x"), LookupFailure::Forbidden);
  EXPECT_EQ(classifyOpenFailure(EPERM, dir + "/x"), LookupFailure::Forbidden);
  EXPECT_EQ(classifyOpenFailure(ENXIO, dir + "/vmlinuz"), LookupFailure::Missing);  // a socket
  // A path through a regular file, whatever the open failed with.
  EXPECT_EQ(classifyOpenFailure(ENOTDIR, dir + "/vmlinuz/x"), LookupFailure::Missing);
  EXPECT_EQ(classifyOpenFailure(EMFILE, dir + "/vmlinuz/x"), LookupFailure::Missing);
  // A file that is there but could not be opened: the server's failure, not a missing file.
  EXPECT_EQ(classifyOpenFailure(EMFILE, dir + "/vmlinuz"), LookupFailure::Unexpected);
  // Every prefix a directory, or a prefix that cannot be queried.
  EXPECT_EQ(classifyOpenFailure(EIO, dir), LookupFailure::Unexpected);
  // Querying "absent" fails, which, unlike finding a regular file there, does not turn EIO into
  // Missing.
  EXPECT_EQ(classifyOpenFailure(EIO, dir + "/absent/x"), LookupFailure::Unexpected);

  EXPECT_EQ(classifyStatFailure(ENOENT), LookupFailure::Missing);
  EXPECT_EQ(classifyStatFailure(EACCES), LookupFailure::Forbidden);
  EXPECT_EQ(classifyStatFailure(EIO), LookupFailure::Unexpected);
}
}  // namespace

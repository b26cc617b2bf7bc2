/*
 * Checks how a directory becomes an HTML page. readDirEntries fills a vector of entries from an
 * open descriptor, sortByName puts it in byte order, and listingPage prints one link per entry in
 * the form that the listingHref and appendHtmlEscaped tests pin down. The string tests touch no
 * files; the TempDir tests read a real temporary directory.
 */
#include "files/directory_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

#include "base/directory.h"
#include "base/html_escape.h"
#include "support/temp_tree.h"

namespace {
TEST(ListingHref, EscapesAsAUrlPathAndGuardsSchemes) {
  const std::pair<std::string, std::string> cases[] = {
      {"A", "A"},
      {"a b", "a%20b"},
      {"x&y'z", "x&y%27z"},
      {"c:d/", "./c:d/"},
      {"c:d", "./c:d"},
      {"a/b:c", "a/b:c"},  // ":" after the first "/" is harmless
      {"*", "*"},
      {"*/", "%2A/"},
      {"-._~$&+,:;=@/", "./-._~$&+,:;=@/"},
      {"?#%\"<>!()*[]", "%3F%23%25%22%3C%3E%21%28%29%2A%5B%5D"},
      {std::string("\x01\x7f\x80\xff", 4), "%01%7F%80%FF"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {".hidden", ".hidden"},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(listingHref(text), want) << text;
}

TEST(HtmlEscape, ReplacesTheFiveSpecialCharacters) {
  std::string out;
  appendHtmlEscaped(out, "<a href=\"x\">&'</a>\xff");
  EXPECT_EQ(out, "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;\xff");
}

TEST(ListingPage, ExampleDirectoryByteForByte) {
  std::vector<ListingEntry> entries = {{"x&y'z", false}, {"link", false}, {"b.txt", false},
                                       {"c:d", true},    {"a b", false},  {"A", false}};
  sortByName(entries);
  // The slash after c:d comes from the directory flag, not from the name. In the last link the
  // target has URL escaping only, so its "&" stays, while the visible text has "&amp;".
  EXPECT_EQ(listingPage(entries),
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"A\">A</a>\n"
            "<a href=\"a%20b\">a b</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"./c:d/\">c:d/</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"x&y%27z\">x&amp;y&#39;z</a>\n"
            "</pre>\n");
  EXPECT_EQ(listingPage({}),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n</pre>\n");
}

TEST(SortByName, UnsignedBytesAndShorterPrefixFirst) {
  // Compared as signed char, 0xff would be -1 and sort before "B"; as an unsigned byte it is 255
  // and comes last.
  std::vector<ListingEntry> entries = {{"\xff", false}, {"ab", false},    {"a", false},
                                       {"B", false},    {"a\x01", false}, {"\x7f", false}};
  sortByName(entries);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a\x01", "ab", "\x7f", "\xff"}));
}

class TempDir : public ::testing::Test {
 protected:
  TempTree tree_;
  // Must stay below tree_: members are initialised in declaration order, and this one calls
  // tree_.path().
  const std::string dir_ = tree_.path();
};

TEST_F(TempDir, ReadsEntriesWithTheirOwnKind) {
  std::ofstream(dir_ + "/file") << "x";
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
  // The target is a directory, yet the entry is expected as a non-directory, because a link counts
  // as itself.
  ASSERT_EQ(::symlink("sub", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  std::ofstream(dir_ + "/.hidden") << "";

  int fd = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<ListingEntry> entries;
  ASSERT_FALSE(readDirEntries(fd, dir_, entries));
  // The file system may return names in any order, so the comparison below needs the sort.
  sortByName(entries);
  std::vector<std::pair<std::string, bool>> got;
  for (auto& e : entries) got.emplace_back(e.name, e.isDirectory);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{".hidden", false},
                                                            {"dangling", false},
                                                            {"file", false},
                                                            {"link", false},
                                                            {"sub", true}}));
  // The caller's descriptor is still open and usable.
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
}

TEST_F(TempDir, ReadingANonDirectoryFailsWithItsPath) {
  std::ofstream(dir_ + "/file") << "x";
  int fd = ::open((dir_ + "/file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The leftover entry shows that a failed read also empties the vector.
  std::vector<ListingEntry> entries = {{"stale", false}};
  // The path only feeds the message: the descriptor belongs to a file elsewhere, and the error
  // names /srv/file.
  Error err = readDirEntries(fd, "/srv/file", entries);
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "readdirent /srv/file: not a directory");
  EXPECT_TRUE(entries.empty());
}
}  // namespace

// Reading a directory's entries with their own kinds, sorted by name.
#include "base/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <map>
#include <utility>

#include "support/temp_tree.h"

namespace {
// A directory read whose results and failures are scripted.
struct ScriptedDir {
  std::deque<std::pair<DirEntry, int>> reads;              // entry, or an errno for a failed read
  // Keyed by the bare entry name, since that is what collectEntries hands to kindOf, although its
  // error text shows the joined path "/r/b".
  std::map<std::string, std::pair<EntryKind, int>> kinds;  // lstat answers by name

  // The callbacks capture this object and use up `reads`, so it must outlive the returned ops.
  DirReadOps ops() {
    DirReadOps o;
    o.next = [this](DirEntry& entry, bool& atEnd) {
      // An exhausted script is a clean end of the directory: atEnd is set and 0 means no error.
      if (reads.empty()) {
        atEnd = true;
        return 0;
      }
      auto [e, err] = reads.front();
      reads.pop_front();
      entry = e;
      return err;
    };
    o.kindOf = [this](const std::string& path, EntryKind& kind) {
      auto it = kinds.find(path);
      // A name without a scripted answer looks as if it was deleted between the read and the
      // lstat.
      if (it == kinds.end()) return ENOENT;
      kind = it->second.first;
      return it->second.second;
    };
    return o;
  }
};

// Six reads leave three entries: "." and ".." are dropped, and so is "gone", whose lookup fails
// with ENOENT. "..x" stays, as only the exact dot names go, and sorts first because '.' (0x2E) is
// below 'a' (0x61).
TEST(CollectEntries, DropsDotEntriesResolvesUnknownKindsAndSorts) {
  ScriptedDir d;
  d.reads = {{{"b", EntryKind::Unknown}, 0},    {{".", EntryKind::Directory}, 0},
             {{"gone", EntryKind::Unknown}, 0}, {{"a", EntryKind::Symlink}, 0},
             {{"..", EntryKind::Directory}, 0}, {{"..x", EntryKind::Regular}, 0}};
  d.kinds["b"] = {EntryKind::Directory, 0};  // "gone" vanished: ENOENT
  std::vector<DirEntry> out;
  ASSERT_FALSE(collectEntries("/r", d.ops(), out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "..x");
  EXPECT_EQ(out[1].name, "a");
  // "a" has no scripted lstat answer, so a needless lookup would give ENOENT and lose it.
  EXPECT_EQ(out[1].kind, EntryKind::Symlink);
  EXPECT_EQ(out[2].name, "b");
  EXPECT_EQ(out[2].kind, EntryKind::Directory);
}

TEST(CollectEntries, FailuresDiscardWhatWasRead) {
  {
    ScriptedDir d;
    // "a" is read before the EIO, so an empty result shows that earlier entries are discarded too.
    d.reads = {{{"a", EntryKind::Directory}, 0}, {{}, EIO}};
    std::vector<DirEntry> out;
    Error err = collectEntries("/r", d.ops(), out);
    EXPECT_EQ(err.text(), "readdirent /r: input/output error");
    EXPECT_TRUE(out.empty());
  }
  {
    ScriptedDir d;
    d.reads = {{{"a", EntryKind::Directory}, 0}, {{"b", EntryKind::Unknown}, 0}};
    // Unlike ENOENT, which skips one entry, EACCES fails the whole listing.
    d.kinds["b"] = {EntryKind::Regular, EACCES};
    std::vector<DirEntry> out;
    Error err = collectEntries("/r", d.ops(), out);
    EXPECT_EQ(err.text(), "lstat /r/b: permission denied");
    EXPECT_TRUE(out.empty());
  }
}

TEST(ListDirectory, ReportsEachEntrysOwnKind) {
  TempTree t;
  t.dir("d");
  t.file("f");
  t.link("d", "l");
  ::mkfifo(t.path("p").c_str(), 0600);
  std::vector<DirEntry> out;
  ASSERT_FALSE(listDirectory(t.path(), out));
  // Must stop the test on a mismatch, because the loop below indexes four entries.
  ASSERT_EQ(out.size(), 4u);
  const std::pair<const char*, EntryKind> expected[] = {{"d", EntryKind::Directory},
                                                        {"f", EntryKind::Regular},
                                                        {"l", EntryKind::Symlink},
                                                        {"p", EntryKind::Other}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out[i].name, expected[i].first);
    EXPECT_EQ(out[i].kind, expected[i].second) << out[i].name;
  }
}
}  // namespace

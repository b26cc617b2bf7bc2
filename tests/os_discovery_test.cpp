/*
 * Checks how OS trees are found under a root, at three levels: discoverOS over real directories,
 * collectEntries over scripted reads, and listDirectory over one real directory. The discoverOS
 * tests build a TempTree, capture the log and compare the returned names together with the exact
 * log text, so the wording is as fixed as the result. Failures that are hard to produce on a real
 * disk, such as EIO in the middle of a read, come from ScriptedDir. The permission test runs
 * discovery in a forked child that reports through its exit status and a log file.
 */
#include "boot/os_discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log.h"
#include "support/temp_tree.h"
#include "support/test_server.h"

namespace {
using Names = std::vector<std::string>;

// A complete OS tree: what discovery looks for.
void osTree(const TempTree& t, const std::string& name) {
  t.file(name + "/images/pxeboot/vmlinuz", "kernel");
  // The kernel alone decides whether a tree counts; the initrd only makes it complete.
  t.file(name + "/images/pxeboot/initrd.img", "initrd");
}

TEST(DiscoverOS, NamesInUnsignedByteOrderAndLoggedInThatOrder) {
  TempTree t;
  const Names created = {
      "alma",   "Fedora-Server-43-netinstall-ssacli", "Zeta",    "\xc3\xa9t\xc3\xa9",
      "9lives", "Fedora-Server-43-netinstall",        ".hidden", "with blank"};
  for (const auto& name : created) osTree(t, name);
  LogCapture log;
  Names found = discoverOS(t.path());
  // Bytes compare as unsigned: 0xc3 is 195 and sorts after 'w' (0x77). As a signed char it would
  // be -61 and come before '.'. A name that is a prefix of another comes first.
  const Names expected = {".hidden",
                          "9lives",
                          "Fedora-Server-43-netinstall",
                          "Fedora-Server-43-netinstall-ssacli",
                          "Zeta",
                          "alma",
                          "with blank",
                          "\xc3\xa9t\xc3\xa9"};
  EXPECT_EQ(found, expected);
  Names lines;
  // Built from the sorted names, so logging in the order the directory was read fails even if the
  // returned list is right.
  for (const auto& name : expected) lines.push_back("Found OS: " + name);
  EXPECT_EQ(log.lines(), lines);
}

TEST(DiscoverOS, OnlyRealDirectoriesWithAKernelCount) {
  TempTree t;
  osTree(t, "real");
  t.link(t.path("real"), "link-to-real");  // a link to a complete tree is not offered
  t.file("plain-file");
  t.file("kernel-via-link/images/pxeboot/vmlinuz-6.1");
  // The link is relative to its own directory, so it reaches vmlinuz-6.1 beside it. Links below
  // the top level are followed.
  t.link("vmlinuz-6.1", "kernel-via-link/images/pxeboot/vmlinuz");
  // Only the existence of vmlinuz is tested: a directory or an empty file of that name counts too.
  t.dir("kernel-is-dir/images/pxeboot/vmlinuz");
  t.file("kernel-empty/images/pxeboot/vmlinuz");
  t.dir("images-via-link");
  t.link(t.path("real/images"), "images-via-link/images");
  t.dir("kernel-dangling/images/pxeboot");
  // Following this link finds nothing, so the tree is left out.
  t.link("nowhere", "kernel-dangling/images/pxeboot/vmlinuz");
  t.file("initrd-only/images/pxeboot/initrd.img");
  t.file("pxeboot-is-file/images/pxeboot");
  t.dir("empty-dir");

  LogCapture log;
  EXPECT_EQ(discoverOS(t.path()),
            (Names{"images-via-link", "kernel-empty", "kernel-is-dir", "kernel-via-link", "real"}));
  // One line for each tree found; entries passed over are not logged.
  EXPECT_EQ(log.lines().size(), 5u);
}

TEST(DiscoverOS, NothingInstallableLogsOneWarning) {
  TempTree t;
  t.file("README");
  t.link("/", "root-link");
  t.dir("empty");
  TempTree empty;
  // One root has entries of which none qualifies, the other has no entries; both give the same
  // single warning.
  for (const std::string& root : {t.path(), empty.path()}) {
    LogCapture log;
    EXPECT_EQ(discoverOS(root), Names{});
    EXPECT_EQ(log.lines(), Names{"Warning: no OS directories found with images/pxeboot/vmlinuz"});
  }
}

TEST(DiscoverOS, RootThroughSymlinkIsScanned) {
  TempTree t;
  osTree(t, "real/os");
  // The rule against links holds for entries of the root, not for the root itself.
  const std::string root = t.link(t.path("real"), "root");
  LogCapture log;
  EXPECT_EQ(discoverOS(root), Names{"os"});
  EXPECT_EQ(log.lines(), Names{"Found OS: os"});
}

TEST(DiscoverOS, UnreadableRootLogsTheFailure) {
  TempTree t;
  const std::string missing = t.path("missing");
  const std::string file = t.file("file");
  for (const auto& [root, reason] :
       {std::pair{missing, "no such file or directory"}, std::pair{file, "not a directory"}}) {
    LogCapture log;
    EXPECT_EQ(discoverOS(root), Names{});
    // The root appears twice, once in the warning and once in the error text behind it. The
    // warning about finding no OS directories does not follow.
    EXPECT_EQ(log.lines(), Names{"Warning: cannot read netinstall dir " + root + ": open " + root +
                                 ": " + reason});
  }
}

TEST(DiscoverOS, RootTheServiceUserMayNotRead) {
  TempTree t;
  ::chmod(t.path().c_str(), 0755);  // reachable by anyone; only the root itself is closed
  const std::string root = t.dir("netinstall");
  // With a complete tree below the root, an empty result cannot mean there was nothing to find.
  osTree(t, "netinstall/os");
  ::chmod(root.c_str(), 0700);
  const std::string logPath = t.file("child.log");
  // Opened before the fork, so the child inherits the descriptor and needs no right to open the
  // file after changing user.
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(logFd, 0);

  // A change of user cannot be undone by an unprivileged process, so it happens in a child and the
  // test process keeps its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root reads everything: become an unprivileged user first (a plain user already is one).
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
    setLogFd(logFd);
    ::_exit(discoverOS(root).empty() ? 0 : 1);
  }
  ::close(logFd);
  int status = 0;
  // Waiting first ensures that the child has written its log before the file is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 77 is kept apart from 0 (nothing found) and 1 (something found), so a failed change of user
  // skips the test.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "could not drop to uid/gid 65534";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(logPath);
  std::string line;
  std::getline(in, line);
  // The time prefix "YYYY/MM/DD HH:MM:SS " takes 20 characters; on a shorter line substr(20) would
  // throw.
  ASSERT_GT(line.size(), 20u);
  EXPECT_EQ(line.substr(20), "Warning: cannot read netinstall dir " + root + ": open " + root +
                                 ": permission denied");
  EXPECT_FALSE(std::getline(in, line)) << "one line only";
}

// A directory read whose results and failures are scripted.
struct ScriptedDir {
  std::deque<std::pair<DirEntry, int>> reads;              // entry, or an errno for a failed read
  std::map<std::string, std::pair<EntryKind, int>> kinds;  // lstat answers by path

  DirReadOps ops() {
    DirReadOps o;
    // The functions capture this, so the ScriptedDir must outlive the operations it hands out.
    o.next = [this](DirEntry& entry, bool& atEnd) {
      if (reads.empty()) {
        atEnd = true;
        return 0;
      }
      // A copy, because pop_front destroys the element before it is used.
      auto [e, err] = reads.front();
      reads.pop_front();
      entry = e;
      return err;
    };
    o.kindOf = [this](const std::string& path, EntryKind& kind) {
      auto it = kinds.find(path);
      // A path without a script acts like an entry removed between the directory read and the
      // lstat.
      if (it == kinds.end()) return ENOENT;
      kind = it->second.first;
      return it->second.second;
    };
    return o;
  }
};

TEST(CollectEntries, DropsDotEntriesResolvesUnknownKindsAndSorts) {
  ScriptedDir d;
  // Only "b" and "gone" need an lstat. "a" has no scripted kind, so looking it up would give
  // ENOENT and lose it. "..x" merely begins with dots and must stay.
  d.reads = {{{"b", EntryKind::Unknown}, 0},    {{".", EntryKind::Directory}, 0},
             {{"gone", EntryKind::Unknown}, 0}, {{"a", EntryKind::Symlink}, 0},
             {{"..", EntryKind::Directory}, 0}, {{"..x", EntryKind::Regular}, 0}};
  d.kinds["/r/b"] = {EntryKind::Directory, 0};  // "/r/gone" vanished: ENOENT
  std::vector<DirEntry> out;
  ASSERT_FALSE(collectEntries("/r", d.ops(), out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "..x");
  EXPECT_EQ(out[1].name, "a");
  EXPECT_EQ(out[1].kind, EntryKind::Symlink);
  EXPECT_EQ(out[2].name, "b");
  EXPECT_EQ(out[2].kind, EntryKind::Directory);
}

TEST(CollectEntries, FailuresDiscardWhatWasRead) {
  {
    ScriptedDir d;
    d.reads = {{{"a", EntryKind::Directory}, 0}, {{}, EIO}};
    std::vector<DirEntry> out;
    Error err = collectEntries("/r", d.ops(), out);
    EXPECT_EQ(err.text(), "readdirent /r: input/output error");
    EXPECT_TRUE(out.empty());
  }
  {
    ScriptedDir d;
    d.reads = {{{"a", EntryKind::Directory}, 0}, {{"b", EntryKind::Unknown}, 0}};
    // The answer carries a usable kind as well as an error; the error must win. Unlike ENOENT,
    // which drops one entry, EACCES fails the whole read.
    d.kinds["/r/b"] = {EntryKind::Regular, EACCES};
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
  ASSERT_EQ(out.size(), 4u);
  // In name order, since the listing comes back sorted and is compared by index. The link to "d"
  // must show as a link, not as the directory it leads to.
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

/*
 * Checks discoverOS against temporary directory trees: which entries of a root it returns, in what
 * order, and what it logs. The tests build a tree first and start a LogCapture just before the
 * scan, so the captured lines belong to that scan. The permission test scans in a forked child,
 * which can change its user without affecting the test process; its result comes back as an exit
 * status and its log through a file.
 */
#include "boot/os_discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "support/temp_tree.h"
#include "support/test_server.h"

namespace {
using Names = std::vector<std::string>;

// A complete OS tree: what discovery looks for.
void osTree(const TempTree& t, const std::string& name) {
  t.file(name + "/images/pxeboot/vmlinuz", "kernel");
  // Not needed for a match: trees holding vmlinuz alone are found further down.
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
  // Bytes compare as unsigned: '.' is 0x2e, '9' 0x39, 'F' 0x46, 'a' 0x61 and the last name starts
  // with 0xc3. As a signed char 0xc3 would be negative and sort first. A name that is a prefix of
  // another comes before it.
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
  for (const auto& name : expected) lines.push_back("Found OS: " + name);
  EXPECT_EQ(log.lines(), lines);
}

TEST(DiscoverOS, OnlyRealDirectoriesWithAKernelCount) {
  TempTree t;
  osTree(t, "real");
  t.link(t.path("real"), "link-to-real");  // a link to a complete tree is not offered
  t.file("plain-file");
  // The kernel has to exist under the exact name once links are followed; its type and size do not
  // matter. So a link to vmlinuz-6.1, a directory and an empty file count, while a dangling link
  // does not.
  t.file("kernel-via-link/images/pxeboot/vmlinuz-6.1");
  t.link("vmlinuz-6.1", "kernel-via-link/images/pxeboot/vmlinuz");
  t.dir("kernel-is-dir/images/pxeboot/vmlinuz");
  t.file("kernel-empty/images/pxeboot/vmlinuz");
  t.dir("images-via-link");
  t.link(t.path("real/images"), "images-via-link/images");
  t.dir("kernel-dangling/images/pxeboot");
  t.link("nowhere", "kernel-dangling/images/pxeboot/vmlinuz");
  t.file("initrd-only/images/pxeboot/initrd.img");
  t.file("pxeboot-is-file/images/pxeboot");
  t.dir("empty-dir");

  LogCapture log;
  EXPECT_EQ(discoverOS(t.path()),
            (Names{"images-via-link", "kernel-empty", "kernel-is-dir", "kernel-via-link", "real"}));
  // One line per name found: the rejected entries are passed over silently.
  EXPECT_EQ(log.lines().size(), 5u);
}

TEST(DiscoverOS, NothingInstallableLogsOneWarning) {
  TempTree t;
  t.file("README");
  t.link("/", "root-link");
  t.dir("empty");
  TempTree empty;
  // One root has entries but none that qualifies, the other has no entries at all; both give the
  // same single warning.
  for (const std::string& root : {t.path(), empty.path()}) {
    LogCapture log;
    EXPECT_EQ(discoverOS(root), Names{});
    EXPECT_EQ(log.lines(), Names{"Warning: no OS directories found with images/pxeboot/vmlinuz"});
  }
}

TEST(DiscoverOS, RootThroughSymlinkIsScanned) {
  TempTree t;
  osTree(t, "real/os");
  // Links are refused as entries of the root, but the root itself may be one.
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
    EXPECT_EQ(log.lines(), Names{"Warning: cannot read netinstall dir " + root + ": open " + root +
                                 ": " + reason});
  }
}

TEST(DiscoverOS, RootTheServiceUserMayNotRead) {
  TempTree t;
  ::chmod(t.path().c_str(), 0755);  // reachable by anyone; only the root itself is closed
  const std::string root = t.dir("netinstall");
  osTree(t, "netinstall/os");
  ::chmod(root.c_str(), 0700);
  const std::string logPath = t.file("child.log");
  // Opened before the fork, so the child inherits the descriptor and need not open the file after
  // changing user.
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(logFd, 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed first, since after setuid the process may no longer do so. Leaving
  // through _exit keeps the parent's destructors and gtest's reporting from running a second time
  // here.
  if (child == 0) {
    // Root reads everything: become an unprivileged user first (a plain user already is one).
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
    setLogFd(logFd);
    ::_exit(discoverOS(root).empty() ? 0 : 1);
  }
  ::close(logFd);
  int status = 0;
  // Waiting also ensures the child has finished writing before its log is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "could not drop to uid/gid 65534";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(logPath);
  std::string line;
  std::getline(in, line);
  // The message starts after a 20-character prefix; a shorter line would make substr throw.
  ASSERT_GT(line.size(), 20u);
  EXPECT_EQ(line.substr(20), "Warning: cannot read netinstall dir " + root + ": open " + root +
                                 ": permission denied");
  EXPECT_FALSE(std::getline(in, line)) << "one line only";
}
}  // namespace

// Files kept open across requests are handed out again only while their path shows the same
// file unchanged.
#include "files/open_file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "files/tree_handler.h"
#include "support/single_route.h"
#include "support/temp_tree.h"
#include "support/test_server.h"

namespace {
std::shared_ptr<const Descriptor> openAndKeep(OpenFileCache& cache, const std::string& path) {
  auto file = std::make_shared<const Descriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  ::fstat(file->get(), &st);
  cache.keep(path, file, st);
  return file;
}

// Waits until the clock that stamps changes has moved past the file's change time, so that the
// next change of the file gets a later one.
void waitPastChangeOf(const std::string& path) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec ||
        (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Bytes kept for files of up to 16 bytes, 32 in all, once the change time lies in the past.
OpenFileCache::Limits smallLimits(time_t settleSeconds = 0) {
  return {8, 32, 16, settleSeconds};
}
}  // namespace

// What may happen to a kept file "f" (holding "abcd"), and whether it is still the same file.
struct FileChange {
  const char* name;
  std::function<void(TempTree&, const std::string&)> change;
  bool kept;
  // Shows only in the file's times, which move with the clock's tick: the change must come after
  // the tick in which the file was written. Every other change is seen within the same tick.
  bool showsInTimesAlone = false;
};

const std::vector<FileChange>& fileChanges() {
  static const std::vector<FileChange> changes = {
      {"unchanged", [](TempTree&, const std::string&) {}, true},
      {"replaced by another file",
       [](TempTree& tree, const std::string& path) {
         std::rename(tree.file("other", "wxyz").c_str(), path.c_str());
       },
       false},
      {"rewritten with another size",
       [](TempTree& tree, const std::string&) { tree.file("f", "abcdef"); }, false},
      {"rewritten in place with the same size",
       [](TempTree&, const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::pwrite(fd, "wxyz", 4, 0), 4);
         ::close(fd);
       },
       false, true},
      {"re-permissioned", [](TempTree&, const std::string& path) { ::chmod(path.c_str(), 0); },
       false},
      {"removed", [](TempTree&, const std::string& path) { ::unlink(path.c_str()); }, false},
  };
  return changes;
}

TEST(OpenFileCache, HandsOutAFileOnlyWhileItsPathShowsItUnchanged) {
  for (const FileChange& c : fileChanges()) {
    TempTree tree;
    const std::string path = tree.file("f", "abcd");
    OpenFileCache cache(8);
    auto file = openAndKeep(cache, path);
    if (c.showsInTimesAlone) waitPastChangeOf(path);
    c.change(tree, path);
    struct stat st;
    std::shared_ptr<const Descriptor> again = cache.find(path, st).file;
    EXPECT_EQ(again == file, c.kept) << c.name;
    // What changed is let go: its descriptor does not keep the old file alive.
    EXPECT_EQ(cache.size(), c.kept ? 1u : 0u) << c.name;
  }
}

// A settled file's bytes are kept, and let go with the descriptor as soon as the file changes.
TEST(OpenFileCache, KeepsASettledFilesBytesOnlyWhileItIsUnchanged) {
  for (const FileChange& c : fileChanges()) {
    TempTree tree;
    const std::string path = tree.file("f", "abcd");
    OpenFileCache cache(smallLimits());
    auto file = openAndKeep(cache, path);
    waitPastChangeOf(path);
    struct stat st;
    OpenFileCache::Kept first = cache.find(path, st);
    ASSERT_EQ(first.file, file) << c.name;
    ASSERT_TRUE(first.bytes) << c.name;
    EXPECT_EQ(*first.bytes, "abcd") << c.name;
    EXPECT_EQ(cache.bytesKept(), 4u) << c.name;

    c.change(tree, path);
    OpenFileCache::Kept again = cache.find(path, st);
    EXPECT_EQ(again.bytes == first.bytes, c.kept) << c.name;
    EXPECT_EQ(again.file == file, c.kept) << c.name;
    EXPECT_EQ(cache.bytesKept(), c.kept ? 4u : 0u) << c.name;
  }
}

TEST(OpenFileCache, KeepsNoBytesOfAFileTooFreshTooLargeOrBeyondItsRoom) {
  TempTree tree;
  const std::string fresh = tree.file("fresh", "abcd");
  const std::string large = tree.file("large", std::string(17, 'x'));
  const std::string first = tree.file("first", std::string(16, 'a'));
  const std::string second = tree.file("second", std::string(16, 'b'));
  const std::string third = tree.file("third", "c");
  struct stat st;

  OpenFileCache unsettled(smallLimits(3600));
  openAndKeep(unsettled, fresh);
  EXPECT_FALSE(unsettled.find(fresh, st).bytes);

  OpenFileCache cache(smallLimits());
  for (const std::string& path : {large, first, second, third}) {
    openAndKeep(cache, path);
    waitPastChangeOf(path);
  }
  EXPECT_FALSE(cache.find(large, st).bytes);
  EXPECT_TRUE(cache.find(first, st).bytes);
  EXPECT_TRUE(cache.find(second, st).bytes);
  EXPECT_FALSE(cache.find(third, st).bytes);  // 32 bytes kept already
  EXPECT_TRUE(cache.find(third, st).file);
  EXPECT_EQ(cache.bytesKept(), 32u);
}

// Loops ask at once: the first to find a settled file reads its bytes, the others take them or
// read their own, and the bytes are counted once.
TEST(OpenFileCache, FindsAtOnceKeepEachFilesBytesOnce) {
  TempTree tree;
  const std::vector<std::string> contents = {std::string(16, 'a'), std::string(16, 'b')};
  const std::vector<std::string> paths = {tree.file("a", contents[0]), tree.file("b", contents[1])};
  OpenFileCache cache(smallLimits());
  for (const std::string& path : paths) {
    openAndKeep(cache, path);
    waitPastChangeOf(path);
  }
  std::vector<std::thread> loops;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    loops.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        struct stat st;
        OpenFileCache::Kept kept = cache.find(paths[i % 2], st);
        if (!kept.file || !kept.bytes || *kept.bytes != contents[i % 2]) ++wrong;
      }
    });
  }
  for (std::thread& loop : loops) loop.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cache.bytesKept(), 32u);
}

TEST(OpenFileCache, KeepsOnlyRegularFilesAndNoMoreThanItsRoom) {
  TempTree tree;
  OpenFileCache cache(2);
  openAndKeep(cache, tree.dir("d"));
  EXPECT_EQ(cache.size(), 0u);
  for (const char* name : {"a", "b", "c"}) openAndKeep(cache, tree.file(name, name));
  EXPECT_EQ(cache.size(), 2u);
}

// Through a tree: every answer has the bytes the file has now, however it was changed.
TEST(OpenFileCache, AnswersFollowTheFileOnDisk) {
  TempTree tree;
  const std::string path = tree.file("netinstall/k.cfg", "first");
  TestServer server(
      singleRoute("/netinstall/", treeHandler("/netinstall/", tree.path("netinstall"))));
  auto body = [&] {
    return bodyOf(exchange(server.port(), "GET /netinstall/k.cfg HTTP/1.1\r\nHost: x\r\n\r\n"));
  };
  EXPECT_EQ(body(), "first");
  // Rewritten in place with the same size, at once: the kept descriptor is the same file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::pwrite(fd, "again", 5, 0), 5);
  ::close(fd);
  EXPECT_EQ(body(), "again");
  std::rename(tree.file("netinstall/new", "replaced").c_str(), path.c_str());
  EXPECT_EQ(body(), "replaced");
  ::unlink(path.c_str());
  EXPECT_EQ(body(), "404 page not found\n");
}

// A file left alone for a while is answered from its kept bytes, until it changes.
TEST(OpenFileCache, AnswersFromKeptBytesFollowTheFileOnDisk) {
  TempTree tree;
  const std::string path = tree.file("netinstall/repomd.xml", "<repomd/>");
  // Each loop keeps files of its own: with one, every request meets the same cache.
  FrontOptions options;
  options.loops = 1;
  TestServer server(
      singleRoute("/netinstall/", treeHandler("/netinstall/", tree.path("netinstall"))), options,
      handOverRuleFromEnvironment());
  const std::string request = "GET /netinstall/repomd.xml HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string fromFile = maskDate(exchange(server.port(), request));
  EXPECT_EQ(bodyOf(fromFile), "<repomd/>");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the file settles
  const size_t keptBefore = openFiles().bytesKept();
  EXPECT_EQ(maskDate(exchange(server.port(), request)), fromFile);
  EXPECT_EQ(openFiles().bytesKept(), keptBefore + 9);
  EXPECT_EQ(maskDate(exchange(server.port(), request)), fromFile);

  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::pwrite(fd, "<REPOMD/>", 9, 0), 9);
  ::close(fd);
  EXPECT_EQ(bodyOf(exchange(server.port(), request)), "<REPOMD/>");
  EXPECT_EQ(openFiles().bytesKept(), keptBefore);
}

// When full, the file asked for least recently goes: a find counts as asking, as a keep does.
TEST(OpenFileCache, LetsTheLeastRecentlyAskedForGoWhenFull) {
  TempTree tree;
  OpenFileCache cache(2);
  const std::string a = tree.file("a", "a"), b = tree.file("b", "b"), c = tree.file("c", "c");
  const auto keptA = openAndKeep(cache, a);
  const auto keptB = openAndKeep(cache, b);
  struct stat st;
  EXPECT_EQ(cache.find(a, st).file, keptA);  // "b" is now the least recently asked for
  const auto keptC = openAndKeep(cache, c);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.find(b, st).file);
  EXPECT_EQ(cache.find(a, st).file, keptA);
  EXPECT_EQ(cache.find(c, st).file, keptC);
  // "c" was asked for last, so "a" makes room for "b".
  openAndKeep(cache, b);
  EXPECT_FALSE(cache.find(a, st).file);
  EXPECT_EQ(cache.find(c, st).file, keptC);
}

// A file is known by its device and inode: another file kept for the same path takes the place
// of the first, which is let go.
TEST(OpenFileCache, AnotherFileAtAPathReplacesTheOneKept) {
  TempTree tree;
  const std::string path = tree.file("f", "abcd");
  OpenFileCache cache(8);
  const auto first = openAndKeep(cache, path);
  std::rename(tree.file("other", "wxyz").c_str(), path.c_str());
  const auto second = openAndKeep(cache, path);
  EXPECT_EQ(cache.size(), 1u);
  struct stat st;
  EXPECT_EQ(cache.find(path, st).file, second);
  EXPECT_EQ(first.use_count(), 1);  // the cache holds the first file no longer
}

// Caches that share their limits keep one descriptor of a file between them: each loop opening
// the file for itself must not leave a descriptor a loop behind.
TEST(OpenFileCache, CachesSharingTheirLimitsKeepOneDescriptorOfAFile) {
  TempTree tree;
  const std::string path = tree.file("f", "abcd");
  OpenFileCache::Shared shared;
  OpenFileCache first({8, 0, 0, 1}, &shared), second({8, 0, 0, 1}, &shared);
  const auto keptByFirst = openAndKeep(first, path);
  const auto openedBySecond = openAndKeep(second, path);
  struct stat st;
  EXPECT_EQ(second.find(path, st).file, keptByFirst);
  EXPECT_EQ(openedBySecond.use_count(), 1);  // closed once its answer has gone

  // Once neither keeps it, a file opened afresh is kept, and then shared again.
  std::rename(tree.file("other", "wxyz").c_str(), path.c_str());
  const auto fresh = openAndKeep(second, path);
  openAndKeep(first, path);
  EXPECT_EQ(first.find(path, st).file, fresh);
  EXPECT_EQ(keptByFirst.use_count(), 1);
}

// Bytes one loop keeps are counted already: another loop takes them however full the budget,
// so every loop keeps the whole of a tree that fits, and finds them while they are only
// counted, not yet attached (the moment a concurrent find falls into).
TEST(OpenFileCache, CachesSharingTheirLimitsTakeBytesKeptByAnotherWhenTheBudgetIsFull) {
  TempTree tree;
  const std::vector<std::string> paths = {tree.file("a", std::string(16, 'a')),
                                          tree.file("b", std::string(16, 'b'))};
  OpenFileCache::Shared shared;
  OpenFileCache first(smallLimits(), &shared), second(smallLimits(), &shared);
  struct stat st;
  std::vector<std::shared_ptr<const std::string>> keptByFirst;
  for (const std::string& path : paths) {
    openAndKeep(first, path);
    waitPastChangeOf(path);
    keptByFirst.push_back(first.find(path, st).bytes);
    ASSERT_TRUE(keptByFirst.back()) << path;
  }
  ASSERT_EQ(shared.bytes.load(), 32u);  // the whole budget
  for (size_t i = 0; i < paths.size(); ++i) {
    openAndKeep(second, paths[i]);
    EXPECT_EQ(second.find(paths[i], st).bytes, keptByFirst[i]) << paths[i];
    EXPECT_EQ(second.find(paths[i], st).bytes, keptByFirst[i]) << paths[i] << ", again";
  }
  EXPECT_EQ(shared.bytes.load(), 32u);
}

// An answer still sending from a kept file holds the file open after the cache has let it go:
// here the file is replaced, and the next request makes the loop's cache drop the old one while
// the first answer waits for its slow client.
TEST(OpenFileCache, AnAnswerOnItsWayKeepsItsFileAfterTheCacheLetsItGo) {
  TempTree tree;
  std::string old(1 << 20, '\0');
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + i % 26);
  const std::string path = tree.file("netinstall/big.img", old);
  FrontOptions options;
  options.loops = 1;  // both requests meet the same cache
  TestServer server(
      singleRoute("/netinstall/", treeHandler("/netinstall/", tree.path("netinstall"))), options,
      handOverRuleFromEnvironment());
  const std::string request = "GET /netinstall/big.img HTTP/1.1\r\nHost: x\r\n\r\n";
  Client slow(server.port(), 4096);
  slow.send(request);
  // Its head and first bytes have come: the answer is on its way, sent from the file.
  pollfd p{slow.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);

  std::rename(tree.file("netinstall/new.img", "new").c_str(), path.c_str());
  EXPECT_EQ(bodyOf(exchange(server.port(), request)), "new");
  EXPECT_EQ(bodyOf(slow.readAnswer()), old);
}

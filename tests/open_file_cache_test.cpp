// Files kept open across requests are handed out again only while their path shows the same
// file unchanged.
#include "files/open_file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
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
}  // namespace

TEST(OpenFileCache, HandsOutAFileOnlyWhileItsPathShowsItUnchanged) {
  struct Case {
    const char* name;
    std::function<void(TempTree&, const std::string&)> change;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](TempTree&, const std::string&) {}, true},
      {"replaced by another file",
       [](TempTree& tree, const std::string& path) {
         std::rename(tree.file("other", "abcd").c_str(), path.c_str());
       },
       false},
      {"rewritten with another size",
       [](TempTree& tree, const std::string&) { tree.file("f", "abcdef"); }, false},
      {"re-permissioned", [](TempTree&, const std::string& path) { ::chmod(path.c_str(), 0); },
       false},
      {"removed", [](TempTree&, const std::string& path) { ::unlink(path.c_str()); }, false},
  };
  for (const Case& c : cases) {
    TempTree tree;
    const std::string path = tree.file("f", "abcd");
    OpenFileCache cache(8);
    auto file = openAndKeep(cache, path);
    c.change(tree, path);
    struct stat st;
    std::shared_ptr<const Descriptor> again = cache.find(path, st);
    EXPECT_EQ(again == file, c.kept) << c.name;
    // What changed is let go: its descriptor does not keep the old file alive.
    EXPECT_EQ(cache.size(), c.kept ? 1u : 0u) << c.name;
  }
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

// The static tree over real sockets: canonical redirects, confinement to the root, lookup
// failures, index pages and listings.
#include "files/tree_handler.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/descriptor.h"
#include "support/ask_server.h"
#include "support/common_answers.h"
#include "support/single_route.h"
#include "support/temp_tree.h"
#include "support/test_server.h"

namespace {
constexpr const char* kLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string kPageHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

std::string redirectTo(const std::string& location) {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
         "\r\nDate: X\r\nContent-Length: 0\r\n\r\n";
}

std::string listingAnswer(const std::string& rows, bool lastModified = true) {
  std::string page = kPageHead + rows + "</pre>\n";
  std::string a = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";
  if (lastModified) a += std::string("Last-Modified: ") + kLastModified + "\r\n";
  return a + "Date: X\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
}

std::string locationOf(const std::string& answer) {
  size_t at = answer.find("\r\nLocation: ");
  if (at == std::string::npos) return {};
  at += 12;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

// RFC 3986 section 5.2 for the references a redirect can hold: a reference with a scheme
// stands alone, one starting with "/" replaces the path, any other is merged with the base.
std::string resolveReference(const std::string& basePath, const std::string& ref) {
  size_t i = 0;
  if (!ref.empty() && std::isalpha(static_cast<unsigned char>(ref[0]))) {
    while (i < ref.size() && (std::isalnum(static_cast<unsigned char>(ref[i])) || ref[i] == '+' ||
                              ref[i] == '-' || ref[i] == '.'))
      ++i;
    if (i < ref.size() && ref[i] == ':') return ref;  // has a scheme: not on this server
  }
  std::string query;
  std::string path = ref;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q);
    path.resize(q);
  }
  if (path.empty() || path[0] != '/') path = basePath.substr(0, basePath.rfind('/') + 1) + path;
  // remove_dot_segments
  std::string in = path, out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0)
      in.erase(0, 3);
    else if (in.rfind("./", 0) == 0)
      in.erase(0, 2);
    else if (in.rfind("/./", 0) == 0)
      in.erase(0, 2);
    else if (in == "/.")
      in = "/";
    else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..")
      in.clear();
    else {
      size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out + query;
}

class TreeTest : public ::testing::Test {
 protected:
  TreeTest() {
    tree.dir("root");
    tree.file("secret", "TOPSECRET");  // beside the root: must never be served
    tree.file("root/x", "root x\n");
    tree.dir("root/Fedora");
    tree.dir("root/Fedora/images");
    tree.dir("root/Fedora/images/pxeboot");
    tree.file("root/Fedora/images/pxeboot/vmlinuz", "kernel");
    tree.dir("root/example");
    for (const char* name : {"b.txt", "A", "a b", "x&y'z"})
      tree.file(std::string("root/example/") + name, "");
    tree.dir("root/example/c:d");
    tree.file("root/example/c:d/inner", "");
    tree.touch("root/example/c:d");
    tree.link("c:d", "root/example/link");
    tree.dir("root/empty");
    tree.dir("root/withindex");
    tree.file("root/withindex/index.html", "<p>hi</p>\n");
    tree.dir("root/dirindex");
    tree.dir("root/dirindex/index.html");
    tree.file("root/dirindex/other", "");
    tree.file("root/\xff", "ff");
    for (const char* d : {"root/example", "root/withindex", "root/dirindex", "root"}) tree.touch(d);
  }
  std::string get(std::string_view target, std::string_view fields = "") {
    return askServer(server.port(), "GET", target, fields);
  }

  static FrontOptions oneLoop() {
    FrontOptions options;
    options.loops = 1;
    return options;
  }

  TempTree tree;
  // One loop: each loop keeps files open of its own, and a count of descriptors must meet the
  // same cache on every request.
  TestServer server{singleRoute("/netinstall/", treeHandler("/netinstall/", tree.path("root"))),
                    oneLoop(), handOverRuleFromEnvironment()};
};

TEST_F(TreeTest, CanonicalRedirects) {
  const std::pair<const char*, const char*> cases[] = {
      {"/netinstall/Fedora", "Fedora/"},
      {"/netinstall/Fedora?a=1", "Fedora/?a=1"},
      {"/netinstall/Fedora/images", "images/"},
      {"/netinstall/Fedora/images/pxeboot/vmlinuz/", "../vmlinuz"},
      {"/netinstall/Fedora/images/pxeboot/vmlinuz/?q=%20", "../vmlinuz?q=%20"},
      {"/netinstall/example/c:d", "./c:d/"},
      {"/netinstall/example/c:d?q", "./c:d/?q"},
      {"/netinstall/example/c%3Ad", "./c:d/"},
      {"/netinstall/example/link", "link/"},
      {"/netinstall/withindex/index.html", "./"},
      {"/netinstall/nothere/index.html", "./"},
      {"/netinstall/index.html?x=1", "./?x=1"},
  };
  for (auto& [target, location] : cases) EXPECT_EQ(get(target), redirectTo(location)) << target;

  TestServer kickstarts(
      singleRoute("/kickstarts/", treeHandler("/kickstarts/", tree.path("root"))));
  EXPECT_EQ(askServer(kickstarts.port(), "GET", "/kickstarts/index.html"), redirectTo("./"));
  tree.file("root/index.html", "page");
  EXPECT_EQ(askServer(kickstarts.port(), "GET", "/kickstarts/index.html"), redirectTo("./"));
}

TEST_F(TreeTest, BrowserFollowingTheRedirectReachesTheColonDirectory) {
  std::string target = "/netinstall/example/c:d";
  std::string answer = get(target);
  for (int hops = 0; hops < 3 && answer.find(" 301 ") != std::string::npos; ++hops) {
    target = resolveReference(target, locationOf(answer));
    ASSERT_EQ(target[0], '/') << "left the server for " << target;
    answer = get(target);
  }
  EXPECT_EQ(target, "/netinstall/example/c:d/");
  EXPECT_EQ(answer, listingAnswer("<a href=\"inner\">inner</a>\n"));
  // Without "./" the same target would be read as a URL with the scheme "c".
  EXPECT_EQ(resolveReference("/netinstall/example/c:d", "c:d/"), "c:d/");
  EXPECT_EQ(resolveReference("/netinstall/a/vmlinuz/", "../vmlinuz?q"), "/netinstall/a/vmlinuz?q");
}

TEST_F(TreeTest, LookupFailuresAndUnsafeNames) {
  for (const char* target : {
           "/netinstall/Fedora/images/pxeboot/vmlinuz/x",  // through a file
           "/netinstall/nothere",
           "/netinstall/%00",
           "/netinstall/x%00",
           "/netinstall/%FF",  // exists on disk, but the name is not UTF-8
           "/netinstall/Fedora/%C0%AF",
           "/netinstal%6C/x",  // prefix spelled with an escape
           "/other/x",
       }) {
    EXPECT_EQ(get(target), kNotFound) << target;
  }
  const std::string x =
      "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 7\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nLast-Modified: " +
      std::string(kLastModified) + "\r\nDate: X\r\n\r\nroot x\n";
  EXPECT_EQ(get("/netinstall/x"), x);
  EXPECT_EQ(get("/netinstall/%78"), x);
}

TEST_F(TreeTest, NothingAboveTheRootIsEverServed) {
  // Escaped dots reach the handler uncleaned; they are cleaned within the tree.
  EXPECT_EQ(bodyOf(get("/netinstall/%2e%2e/x")), "root x\n");
  EXPECT_EQ(bodyOf(get("/netinstall/Fedora/%2e%2e/%2e%2e/%2e%2e/x")), "root x\n");
  for (const char* target : {
           "/netinstall/%2e%2e/secret",
           "/netinstall/%2e%2e/%2e%2e/secret",
           "/netinstall/..%2fsecret",
           "/netinstall/%2e%2e%2fsecret",
           "/netinstall/%2e%2e",
           "/netinstall/%2e%2e/",
           "/netinstall/%2e%2e%2f",
           "/netinstall/.%2e/.%2e/",
           "/netinstall/%2e%2e/root/../secret",
           "/netinstall/..\\secret",
           "/netinstall/%5c..%5csecret",
           "/netinstall//%2e%2e//secret",
       }) {
    std::string answer = get(target);
    EXPECT_EQ(answer.find("TOPSECRET"), std::string::npos) << target;
    std::string location = locationOf(answer);
    if (!location.empty()) {
      std::string next = get(resolveReference(target, location));
      EXPECT_EQ(next.find("TOPSECRET"), std::string::npos) << target;
    }
  }
}

TEST_F(TreeTest, ExampleListingByteForByte) {
  const std::string rows =
      "<a href=\"A\">A</a>\n"
      "<a href=\"a%20b\">a b</a>\n"
      "<a href=\"b.txt\">b.txt</a>\n"
      "<a href=\"./c:d/\">c:d/</a>\n"
      "<a href=\"link\">link</a>\n"
      "<a href=\"x&y%27z\">x&amp;y&#39;z</a>\n";
  EXPECT_EQ(get("/netinstall/example/"), listingAnswer(rows));
  // A listing takes no range and no entity-tag condition; any method gets it.
  EXPECT_EQ(get("/netinstall/example/", "Range: bytes=0-5\r\nIf-Match: \"x\"\r\n"),
            listingAnswer(rows));
  EXPECT_EQ(askServer(server.port(), "POST", "/netinstall/example/"), listingAnswer(rows));
  std::string full = listingAnswer(rows);
  EXPECT_EQ(askServer(server.port(), "HEAD", "/netinstall/example/"),
            full.substr(0, full.find("\r\n\r\n") + 4));

  EXPECT_EQ(get("/netinstall/empty/"), listingAnswer(""));
  EXPECT_NE(get("/netinstall/").find("<a href=\"%FF\">\xff</a>\n"), std::string::npos);
}

TEST_F(TreeTest, ListingNotModified) {
  const std::string notModified = "HTTP/1.1 304 Not Modified\r\nDate: X\r\n\r\n";
  EXPECT_EQ(get("/netinstall/empty/", std::string("If-Modified-Since: ") + kLastModified + "\r\n"),
            notModified);
  EXPECT_EQ(get("/netinstall/empty/", "If-Modified-Since: Mon, 07 Nov 1994 00:00:00 GMT\r\n"),
            notModified);
  // If-None-Match plays no part in a listing's 304.
  EXPECT_EQ(get("/netinstall/empty/", std::string("If-Modified-Since: ") + kLastModified +
                                          "\r\nIf-None-Match: \"x\"\r\n"),
            notModified);
  EXPECT_EQ(get("/netinstall/empty/", "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n"),
            listingAnswer(""));
  EXPECT_EQ(askServer(server.port(), "POST", "/netinstall/empty/",
                      std::string("If-Modified-Since: ") + kLastModified + "\r\n"),
            listingAnswer(""));
  tree.touch("root/empty", 0);
  EXPECT_EQ(get("/netinstall/empty/", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n"),
            listingAnswer("", false));
}

TEST_F(TreeTest, IndexPages) {
  EXPECT_EQ(get("/netinstall/withindex/"),
            "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 10\r\n"
            "Content-Type: text/html; charset=utf-8\r\nLast-Modified: " +
                std::string(kLastModified) + "\r\nDate: X\r\n\r\n<p>hi</p>\n");
  // A directory called index.html is no page: the directory asked for is listed.
  EXPECT_EQ(
      get("/netinstall/dirindex/"),
      listingAnswer("<a href=\"index.html/\">index.html/</a>\n<a href=\"other\">other</a>\n"));
  // The root is listed, and an index.html placed there is served at once.
  EXPECT_NE(get("/netinstall/").find("<a href=\"Fedora/\">Fedora/</a>"), std::string::npos);
  tree.file("root/index.html", "root page");
  EXPECT_EQ(bodyOf(get("/netinstall/")), "root page");
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(TreeTest, EveryWayOutClosesItsDescriptors) {
  const std::pair<const char*, const char*> requests[] = {
      {"/netinstall/x", ""},
      {"/netinstall/x", "Range: bytes=0-0,2-3\r\n"},
      {"/netinstall/x", "Range: bytes=99-\r\n"},
      {"/netinstall/x", "Range: bytes=x\r\n"},
      {"/netinstall/x", "If-Match: \"a\"\r\n"},
      {"/netinstall/x", "If-None-Match: *\r\n"},
      {"/netinstall/x/", ""},
      {"/netinstall/Fedora", ""},
      {"/netinstall/example/", ""},
      {"/netinstall/empty/", "If-Modified-Since: Mon, 07 Nov 1994 00:00:00 GMT\r\n"},
      {"/netinstall/withindex/", ""},
      {"/netinstall/dirindex/", ""},
      {"/netinstall/nothere", ""},
      {"/netinstall/x/y", ""},
  };
  // The first round may set up lasting state (the media-type table, files kept open while they
  // stay unchanged); a leak grows with every round after it.
  for (auto& [target, fields] : requests) get(target, fields);
  const size_t before = openDescriptors();
  for (int round = 0; round < 3; ++round) {
    for (auto& [target, fields] : requests) get(target, fields);
  }
  // Each exchange ends when the server has closed the connection, so only a leak remains.
  EXPECT_EQ(openDescriptors(), before);
}

TEST(TreeRoot, NonDirectoryRootCannotBeTraversed) {
  TempTree tree;
  tree.file("rootfile", "data");
  TestServer server(
      singleRoute("/netinstall/", treeHandler("/netinstall/", tree.path("rootfile"))));
  EXPECT_EQ(askServer(server.port(), "GET", "/netinstall/"),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 45\r\n\r\n"
            "http: attempting to traverse a non-directory\n");
}

TEST(TreeUnexpected, SymbolicLinkLoopAnswers500) {
  TempTree tree;
  tree.dir("root");
  tree.link("b", "root/a");
  tree.link("a", "root/b");
  TestServer server(singleRoute("/netinstall/", treeHandler("/netinstall/", tree.path("root"))));
  EXPECT_EQ(askServer(server.port(), "GET", "/netinstall/a"),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 26\r\n\r\n"
            "500 Internal Server Error\n");
}

// A tree served by a child process that can be made to run out of descriptors at a moment the
// test chooses: every open then fails with "too many open files". Killed and reaped when it goes.
class TreeShortOfDescriptors {
 public:
  explicit TreeShortOfDescriptors(const std::string& root) {
    int portPipe[2], orders[2], done[2];
    if (::pipe(portPipe) != 0 || ::pipe(orders) != 0 || ::pipe(done) != 0)
      throw std::runtime_error("pipes");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) serveInChild(root, portPipe[1], orders[0], done[1]);
    ::close(portPipe[1]);
    ::close(orders[0]);
    ::close(done[1]);
    orders_ = orders[1];
    done_ = done[0];
    if (::read(portPipe[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_))
      throw std::runtime_error("the child did not listen");
    ::close(portPipe[0]);
  }
  ~TreeShortOfDescriptors() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    ::close(orders_);
    ::close(done_);
  }
  int port() const { return port_; }
  // No new descriptor from now on (`on`), or as many as before; true once done.
  bool shortOfDescriptors(bool on) {
    const char order = on ? 's' : 'r';
    char reply = 0;
    return ::write(orders_, &order, 1) == 1 && ::read(done_, &reply, 1) == 1 && reply == order;
  }

 private:
  [[noreturn]] static void serveInChild(const std::string& root, int portOut, int orders,
                                        int done) {
    FrontOptions options;
    options.loops = 1;
    TestServer server(singleRoute("/netinstall/", treeHandler("/netinstall/", root)), options,
                      handOverRuleFromEnvironment());
    const int port = server.port();
    if (::write(portOut, &port, sizeof port) != sizeof port) ::_exit(2);
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    char order;
    while (::read(orders, &order, 1) == 1) {  // until killed
      rlimit lim = own;
      if (order == 's') lim.rlim_cur = 0;  // no new descriptor, whatever number is free
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 || ::write(done, &order, 1) != 1) ::_exit(3);
    }
    ::_exit(0);
  }

  pid_t child_ = -1;
  int orders_ = -1;
  int done_ = -1;
  int port_ = 0;
};

// A file that is there but cannot be opened for want of descriptors is no missing file: an
// installer told 404 gives up on a package, one told 500 tries again. A path through a file is
// missing however its open failed.
TEST(TreeUnexpected, AFileThatCannotBeOpenedForWantOfDescriptorsAnswers500) {
  TempTree tree;
  tree.dir("root");
  tree.file("root/.treeinfo", "[general]\n");
  tree.file("root/vmlinuz", "kernel");
  TreeShortOfDescriptors child(tree.path("root"));
  const std::string unexpected =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 26\r\n\r\n"
      "500 Internal Server Error\n";
  const std::string treeinfo =
      "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 10\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nLast-Modified: " +
      std::string(kLastModified) + "\r\nDate: X\r\n\r\n[general]\n";
  // One connection, accepted while there are descriptors: its requests come on it.
  Client client(child.port());
  auto get = [&](const std::string& target) {
    client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return maskDate(client.readAnswer());
  };
  EXPECT_EQ(get("/netinstall/vmlinuz/x"), kNotFound);
  ASSERT_TRUE(child.shortOfDescriptors(true));
  EXPECT_EQ(get("/netinstall/.treeinfo"), unexpected);
  EXPECT_EQ(get("/netinstall/vmlinuz/x"), kNotFound);
  ASSERT_TRUE(child.shortOfDescriptors(false));
  EXPECT_EQ(get("/netinstall/.treeinfo"), treeinfo);
}

// Runs the server as an unprivileged user so that permission bits apply; the parent asks.
TEST(TreeForbidden, UnreadableFilesAndDirectoriesAnswer403) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files that nobody may read";
  TempTree tree;
  tree.dir("root");
  tree.file("root/secret.ks", "private");
  tree.dir("root/closed");
  tree.file("root/closed/inner", "");
  tree.file("root/open.ks", "public");
  ASSERT_EQ(::chmod(tree.path("root/secret.ks").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(tree.path("root/closed").c_str(), 0700), 0);

  int portPipe[2], donePipe[2];
  ASSERT_EQ(::pipe(portPipe), 0);
  ASSERT_EQ(::pipe(donePipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(portPipe[0]);
    ::close(donePipe[1]);
    int port = -1;
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      TestServer server(
          singleRoute("/kickstarts/", treeHandler("/kickstarts/", tree.path("root"))));
      port = server.port();
      (void)!::write(portPipe[1], &port, sizeof port);
      char c;
      (void)!::read(donePipe[0], &c, 1);  // until the parent is done
      ::_exit(0);
    }
    (void)!::write(portPipe[1], &port, sizeof port);
    ::_exit(0);
  }
  ::close(portPipe[1]);
  ::close(donePipe[0]);
  int port = -1;
  ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(portPipe[0]);
  if (port < 0) {
    ::close(donePipe[1]);
    ::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "could not drop to uid/gid 65534";
  }
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 14\r\n\r\n403 Forbidden\n";
  EXPECT_EQ(askServer(port, "GET", "/kickstarts/secret.ks"), forbidden);
  EXPECT_EQ(askServer(port, "GET", "/kickstarts/closed/"), forbidden);
  EXPECT_EQ(askServer(port, "GET", "/kickstarts/closed/inner"), forbidden);
  EXPECT_EQ(bodyOf(askServer(port, "GET", "/kickstarts/open.ks")), "public");
  ::close(donePipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
}  // namespace

// A named pipe or a socket inside a tree: nothing may wait for a writer that never comes. The
// pipe has no bytes to give (its size is 0), so it is served empty like a device; a socket
// cannot be opened as a file and is missing.
TEST(TreeSpecialFiles, PipesAndSocketsAnswerAtOnceAndLeaveNothingOpen) {
  TempTree tree;
  tree.dir("root");
  tree.file("root/x", "root x\n");
  ASSERT_EQ(::mkfifo(tree.path("root/pipe").c_str(), 0644), 0);
  tree.touch("root/pipe");
  const std::string socketPath = tree.path("root/sock");
  Descriptor sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // One loop: each loop keeps files open of its own, and both asks for "x" must meet the same.
  FrontOptions options;
  options.loops = 1;
  TestServer server(singleRoute("/netinstall/", treeHandler("/netinstall/", tree.path("root"))),
                    options, handOverRuleFromEnvironment());
  askServer(server.port(), "GET", "/netinstall/x");  // lasting state (the media-type table)
  const size_t before = openDescriptors();
  const std::string emptyText =
      std::string(
          "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\n"
          "Content-Type: text/plain; charset=utf-8\r\nLast-Modified: ") +
      kLastModified + "\r\nDate: X\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"/netinstall/pipe", emptyText},
      {"/netinstall/pipe/", redirectTo("../pipe")},
      {"/netinstall/sock", kNotFound},
  };
  {
    // Several at once: each answer arrives on its own although no one ever writes to the pipe.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
      for (const auto& [target, want] : cases) {
        clients.push_back(std::make_unique<Client>(server.port()));
        clients.back()->send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        clients.back()->shutdownWrite();
      }
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(maskDate(clients[i]->readUntilClose(std::chrono::seconds(3))),
                cases[i % std::size(cases)].second)
          << cases[i % std::size(cases)].first;
    }
  }
  EXPECT_EQ(bodyOf(askServer(server.port(), "GET", "/netinstall/x")), "root x\n");
  EXPECT_EQ(openDescriptors(), before);
  // Frees a request thread still waiting in the pipe's open, so the server can stop.
  Descriptor release(::open(tree.path("root/pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
}

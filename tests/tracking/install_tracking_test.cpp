// Install tracking against the real service on loopback: machines' requests come from their own
// addresses in 127.0.0.0/8 (the client binds before it connects), Pixiecore's boot queries from
// 127.0.0.1, all at times of a clock the test sets. "/machines" is read on the operations port
// with exact values; then a real browser loads the page (skipped without chromium), its DOM and
// its console (no refusal by the page's policy) are checked and a screenshot is kept in the build
// folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cmd/service_metrics.h"
#include "cmd/startup.h"
#include "support/boot_trees.h"
#include "support/temp_tree.h"
#include "support/test_server.h"
#include "tracking/install_page.h"
#include "tracking/install_tracker.h"

namespace {
constexpr int64_t kStart = 1797476400000;  // 2026-12-17T03:00:00Z
std::atomic<int64_t> testNow{kStart};
int64_t testClock() {
  return testNow.load();
}

constexpr const char* kMacA = "52:54:00:00:00:0a";
constexpr const char* kMacB = "52:54:00:00:00:0b";
constexpr const char* kMacC = "52:54:00:00:00:0c";
constexpr const char* kMacD = "52:54:00:00:00:0d";
constexpr const char* kMacE = "52:54:00:00:00:0e";
// The MAC text of a hostile boot query, and its path.
constexpr const char* kHostileMac = "\"<img src=x onerror=alert(1)>&";
constexpr const char* kHostilePath = "/v1/boot/%22%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E%26";

// One request on a fresh connection from `source`; returns every byte of the answer. The
// answer ends with the connection, after the server has ended the request.
std::string fetchFrom(const char* source, int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("bind or connect: ") + std::strerror(errno));
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: boot\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  ::close(fd);
  return answer;
}

std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find('\r'));
}

class InstallTracking : public ::testing::Test {
 protected:
  InstallTracking() {
    tree.file("netinstall/Fedora-43/images/pxeboot/vmlinuz", "kernel");
    tree.file("netinstall/Fedora-43/.treeinfo", "[general]\n");
    tree.file("netinstall/Fedora-43/repodata/repomd.xml", "<repomd/>");
    tree.file("netinstall/Fedora-43/Packages/a.rpm", "rpm");
    tree.file(std::string("kickstarts/") + kMacA + ".ks", "text\n");
    tree.file(std::string("kickstarts/") + kMacB + ".ks", "text\n");
    testNow = kStart;
    tracker = std::make_shared<InstallTracker>(testClock);
    tracker->setOfferedOs("Fedora-43");
    FrontOptions options;
    options.watcherOfLoop = [t = tracker.get()](size_t loop) { return t->recorderFor(loop); };
    ServiceSettings settings{tree.path("netinstall"), tree.path("kickstarts"), "http://boot:8080",
                             "Fedora-43"};
    server = std::make_unique<TestServer>(serviceRoutes(settings, {"Fedora-43"}), options,
                                          handOverRuleFromEnvironment());
    if (MetricsServer::open(0, server->front(), operations, tracker))
      throw std::runtime_error("no operations port");
    operations->start({});
  }

  // At `second` after the start, `source` asks for `path`; the answer's status line.
  std::string at(int second, const char* source, const std::string& path) {
    testNow = kStart + second * 1000;
    return statusLine(fetchFrom(source, server->port(), path));
  }

  // Two machines, A installing and B booted again, and a hostile MAC answered without a
  // kickstart.
  void bootStorm() {
    const std::string tree = "/netinstall/Fedora-43/";
    ASSERT_EQ(at(0, "127.0.0.1", std::string("/v1/boot/") + kMacA), "HTTP/1.1 200 OK");
    ASSERT_EQ(at(5, "127.0.0.2", tree + "images/pxeboot/vmlinuz"), "HTTP/1.1 200 OK");
    ASSERT_EQ(at(10, "127.0.0.2", std::string("/kickstarts/") + kMacA + ".ks"), "HTTP/1.1 200 OK");
    ASSERT_EQ(at(11, "127.0.0.2", tree + ".treeinfo"), "HTTP/1.1 200 OK");
    ASSERT_EQ(at(12, "127.0.0.2", tree + "repodata/repomd.xml"), "HTTP/1.1 200 OK");
    ASSERT_EQ(at(13, "127.0.0.2", tree + "Packages/a.rpm"), "HTTP/1.1 200 OK");
    ASSERT_EQ(at(20, "127.0.0.1", std::string("/v1/boot/") + kMacB), "HTTP/1.1 200 OK");
    ASSERT_EQ(at(21, "127.0.0.3", std::string("/kickstarts/") + kMacB + ".ks"), "HTTP/1.1 200 OK");
    // B boots again: Pixiecore asks twice, one boot.
    ASSERT_EQ(at(90, "127.0.0.1", std::string("/v1/boot/") + kMacB), "HTTP/1.1 200 OK");
    ASSERT_EQ(at(91, "127.0.0.1", std::string("/v1/boot/") + kMacB), "HTTP/1.1 200 OK");
    // Answered without a kickstart: no machine of its own.
    ASSERT_EQ(at(100, "127.0.0.1", kHostilePath), "HTTP/1.1 200 OK");
    // A kickstart that is not there links nothing: 127.0.0.4 stays no machine.
    ASSERT_EQ(at(101, "127.0.0.4", std::string("/kickstarts/") + (kHostilePath + 9) + ".ks"),
              "HTTP/1.1 404 Not Found");
    testNow = kStart + 120 * 1000;
  }

  TempTree tree;
  std::shared_ptr<InstallTracker> tracker;
  std::unique_ptr<TestServer> server;
  std::unique_ptr<MetricsServer> operations;
};

TEST_F(InstallTracking, MachinesFromTheirOwnAddresses) {
  bootStorm();
  const std::string answer =
      exchange(operations->port(), "GET /machines HTTP/1.1\r\nHost: ops\r\n\r\n");
  EXPECT_EQ(maskDate(answer.substr(0, answer.find("\r\n\r\n") + 4)),
            "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: " +
                std::to_string(bodyOf(answer).size()) +
                "\r\nContent-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n"
                "Date: X\r\n\r\n");
  EXPECT_EQ(
      bodyOf(answer),
      "{\"machines\":["
      "{\"mac\":\"52:54:00:00:00:0b\",\"address\":\"127.0.0.3\",\"stage\":\"booted-again\","
      "\"boot_answers\":3,\"boots_after_installer\":1,\"kickstart\":true,\"os\":\"Fedora-43\","
      "\"first_seen\":\"2026-12-17T03:00:20Z\",\"last_seen\":\"2026-12-17T03:01:31Z\","
      "\"stage_since\":\"2026-12-17T03:01:30Z\",\"requests\":1,\"body_bytes\":5,\"packages\":0,"
      "\"install_seconds\":0},"
      "{\"mac\":\"52:54:00:00:00:0a\",\"address\":\"127.0.0.2\",\"stage\":\"installing\","
      "\"boot_answers\":1,\"boots_after_installer\":0,\"kickstart\":true,\"os\":\"Fedora-43\","
      "\"first_seen\":\"2026-12-17T03:00:00Z\",\"last_seen\":\"2026-12-17T03:00:13Z\","
      "\"stage_since\":\"2026-12-17T03:00:12Z\",\"requests\":5,\"body_bytes\":33,\"packages\":1,"
      "\"install_seconds\":3}"
      "],\"forgotten\":0,\"machine_count\":2,"
      "\"stages\":{\"answered\":0,\"installer\":0,\"installing\":1,\"quiet\":0,\"booted-again\":1,"
      "\"stuck\":0},"
      "\"unlinked_answers\":[{\"mac\":\"\\\"\\u003cimg src=x onerror=alert(1)\\u003e\\u0026\","
      "\"os\":\"Fedora-43\",\"boot_answers\":1,\"first_seen\":\"2026-12-17T03:01:40Z\","
      "\"last_seen\":\"2026-12-17T03:01:40Z\"}],\"unlinked_answer_count\":1,"
      "\"boot_file_sources\":0,\"shared_addresses\":1,\"booted_again_total\":1,"
      "\"now\":\"2026-12-17T03:02:00Z\"}\n");

  // The hostile MAC is kept as the query's path decodes to, byte for byte.
  ASSERT_EQ(tracker->view().unlinked.size(), 1u);
  EXPECT_EQ(tracker->view().unlinked[0].mac, kHostileMac);

  // The newest rows only, the counts of all.
  const std::string newest =
      bodyOf(exchange(operations->port(), "GET /machines?limit=1 HTTP/1.1\r\nHost: ops\r\n\r\n"));
  EXPECT_EQ(newest.find(kMacA), std::string::npos);
  EXPECT_NE(newest.find("\"machine_count\":2,"), std::string::npos);

  // Ten minutes after its last request the installing machine is quiet.
  testNow = kStart + (13 + 600) * 1000;
  const std::string later =
      bodyOf(exchange(operations->port(), "GET /machines HTTP/1.1\r\nHost: ops\r\n\r\n"));
  EXPECT_NE(later.find("\"address\":\"127.0.0.2\",\"stage\":\"quiet\""), std::string::npos);
}

// The answer's head with "Date" masked, and its body.
std::pair<std::string, std::string> headAndBody(const std::string& answer) {
  return {maskDate(answer.substr(0, answer.find("\r\n\r\n") + 4)), bodyOf(answer)};
}

TEST_F(InstallTracking, PageAndMetricsOnTheOperationsPort) {
  bootStorm();
  // The document and the two files it loads, each sent afresh; only the document carries the
  // policy, which admits this origin's script and style and no inline code.
  const struct {
    const char* path;
    std::string type;
    std::string policy;
    std::string_view body;
  } parts[] = {
      {"/", "text/html; charset=utf-8",
       "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
       "connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'\r\n",
       installPageHtml()},
      {"/page.css", "text/css; charset=utf-8", "", installPageStyle()},
      {"/page.js", "text/javascript; charset=utf-8", "", installPageScript()},
  };
  for (const auto& part : parts) {
    const auto [head, body] = headAndBody(exchange(
        operations->port(), std::string("GET ") + part.path + " HTTP/1.1\r\nHost: ops\r\n\r\n"));
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: " +
                        std::to_string(part.body.size()) + "\r\n" + part.policy +
                        "Content-Type: " + part.type + "\r\n" +
                        (part.policy.empty() ? "" : "Referrer-Policy: no-referrer\r\n") +
                        "X-Content-Type-Options: nosniff\r\nDate: X\r\n\r\n")
        << part.path;
    EXPECT_EQ(body, part.body) << part.path;
    // Nothing from a request is in them; the script fetches it.
    EXPECT_EQ(body.find(kMacA), std::string::npos) << part.path;
  }
  // The document names the two files and nothing else, and holds no code of its own, which the
  // policy would refuse: no inline script or style, no style attribute, no event handler.
  std::string page(installPageHtml());
  for (const std::string tag : {"\n<link rel=\"stylesheet\" href=\"/page.css\">\n",
                                "\n<script src=\"/page.js\"></script>\n"}) {
    const size_t at = page.find(tag);
    ASSERT_NE(at, std::string::npos) << tag;
    page.erase(at, tag.size());
  }
  EXPECT_FALSE(
      std::regex_search(page, std::regex("<script|<style|<link| style=| on[a-z]+=| src=| href=")));
  for (const char* path : {"/page.js", "/machines"})
    EXPECT_EQ(statusLine(exchange(operations->port(), std::string("POST ") + path +
                                                          " HTTP/1.1\r\nHost: o\r\n"
                                                          "Content-Length: 0\r\n\r\n"))
                  .substr(0, 12),
              "HTTP/1.1 405")
        << path;
  const std::string metrics =
      bodyOf(exchange(operations->port(), "GET /metrics HTTP/1.1\r\nHost: ops\r\n\r\n"));
  for (const char* sample :
       {"pixiecore_api_machines{stage=\"answered\"} 0\n",
        "pixiecore_api_machines{stage=\"installing\"} 1\n",
        "pixiecore_api_machines{stage=\"booted-again\"} 1\n",
        "pixiecore_api_machines{stage=\"quiet\"} 0\n",
        "pixiecore_api_machines{stage=\"stuck\"} 0\n", "pixiecore_api_unlinked_boot_answers 1\n",
        "pixiecore_api_booted_again_total 1\n"})
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample;
}

constexpr const char* kChromium = "/usr/bin/chromium";

// Runs headless Chromium on `url` with `what` ("--dump-dom" or "--screenshot=..."); its
// standard output. The virtual time lets the page's first updates run before the dump. The
// page's console, where a refusal by its policy shows, goes to "browser.err".
std::string runBrowser(const TempTree& scratch, const std::string& url, const std::string& what) {
  const std::string out = scratch.path("browser.out");
  const std::string command = std::string("timeout 120 ") + kChromium +
                              " --headless --no-sandbox --disable-gpu --no-first-run"
                              " --hide-scrollbars --enable-logging=stderr --v=0"
                              " --user-data-dir=" +
                              scratch.path("profile") +
                              " --window-size=800,700 --virtual-time-budget=5000 " + what + " " +
                              url + " > " + out + " 2> " + scratch.path("browser.err");
  if (std::system(command.c_str()) != 0)
    ADD_FAILURE() << "chromium failed:\n" << readWholeFile(scratch.path("browser.err"));
  return readWholeFile(out);
}

// "<row class> <first cell>" of each row of the machines' table, in order.
std::vector<std::string> machineRows(const std::string& dom) {
  const size_t from = dom.find("<tbody id=\"rows\">");
  const std::string body = dom.substr(from, dom.find("</tbody>", from) - from);
  static const std::regex row("<tr class=\"([a-z-]+)\"><td class=\"id\">([^<]*)</td>");
  std::vector<std::string> out;
  for (std::sregex_iterator i(body.begin(), body.end(), row), end; i != end; ++i)
    out.push_back((*i)[1].str() + " " + (*i)[2].str());
  return out;
}

// "<name> <number>" of each count box, in order, joined with ", ".
std::string countBoxes(const std::string& dom) {
  static const std::regex box("<div class=\"count[^\"]*\"><b>([0-9]+)</b><span>([^<]*)</span>");
  std::string out;
  for (std::sregex_iterator i(dom.begin(), dom.end(), box), end; i != end; ++i)
    out += (out.empty() ? "" : ", ") + (*i)[2].str() + " " + (*i)[1].str();
  return out;
}

TEST_F(InstallTracking, PageInARealBrowser) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium << " (install chromium)";
  bootStorm();
  // C answered long ago and never started its installer; D and E answered lately, E last.
  for (const char* mac : {kMacC, kMacD, kMacE})
    tree.file(std::string("kickstarts/") + mac + ".ks", "text\n");
  ASSERT_EQ(at(150, "127.0.0.1", std::string("/v1/boot/") + kMacC), "HTTP/1.1 200 OK");
  ASSERT_EQ(at(690, "127.0.0.1", std::string("/v1/boot/") + kMacD), "HTTP/1.1 200 OK");
  ASSERT_EQ(at(695, "127.0.0.1", std::string("/v1/boot/") + kMacE), "HTTP/1.1 200 OK");
  testNow = kStart + 800 * 1000;
  TempTree scratch;
  const std::string url = "http://127.0.0.1:" + std::to_string(operations->port()) + "/";
  const std::string dom = runBrowser(scratch, url, "--dump-dom");
  // Problems first (booted again, stuck, quiet), then the rest by first seen, not by activity.
  EXPECT_EQ(machineRows(dom), (std::vector<std::string>{
                                  std::string("again ") + kMacB, std::string("stuck ") + kMacC,
                                  std::string("quiet ") + kMacA, std::string("answered ") + kMacD,
                                  std::string("answered ") + kMacE}))
      << dom;
  EXPECT_EQ(countBoxes(dom),
            "Booted again 1, Stuck 1, Quiet 1, Answered 2, Installer 0, Installing 0, Machines 5, "
            "Answered without kickstart 1, Boot-file sources 0, Shared addresses 1, Forgotten 0");
  for (const std::string& text :
       {std::string("<span class=\"label\">booted again \u00d71</span>"),
        std::string("<span class=\"label\">stuck for 10 min</span>"),
        std::string("<td class=\"id\">127.0.0.2</td><td>yes</td><td class=\"os wide\">Fedora-43"),
        // The hostile MAC, answered without a kickstart, as text: no element came of it.
        std::string("<tr class=\"answered\"><td class=\"id\">\"&lt;img src=x "
                    "onerror=alert(1)&gt;&amp;</td>")})
    EXPECT_NE(dom.find(text), std::string::npos) << text << "\n" << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  // The style and the script came in under the page's policy: nothing refused.
  const std::string console = readWholeFile(scratch.path("browser.err"));
  for (const char* refusal : {"Content Security Policy", "Refused to"})
    EXPECT_EQ(console.find(refusal), std::string::npos) << console;
  // Kept for a look: <build>/install_page.png.
  const std::string shot = std::string(BUILD_DIR) + "/install_page.png";
  ::unlink(shot.c_str());
  runBrowser(scratch, url, "--screenshot=" + shot);
  EXPECT_EQ(::access(shot.c_str(), R_OK), 0) << readWholeFile(scratch.path("browser.err"));
}
}  // namespace

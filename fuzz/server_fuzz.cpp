// The whole request path in-process: bytes go to a real connection over a socketpair and are
// answered by the service's own routes over a fixture tree. Beside the two roots lie files that
// hold a random secret token; the target aborts if any answer ever shows it.
//
// The input is cut at kPieceMarker into pieces written separately with a short pause, so heads
// and bodies arrive split the way packets split them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "boot/os_discovery.h"
#include "cmd/startup.h"
#include "http/front/event_loop.h"
#include "http/front/front.h"
#include "http/front/hand_over_rule.h"
#include "tests/support/front_seam.h"

namespace {
constexpr std::string_view kPieceMarker = "\x1e\x1e";
constexpr auto kPiecePause = std::chrono::microseconds(50);
constexpr int kReadWaitMs = 100;
constexpr int kMaxQuietReads = 100;  // 10 s without a byte: give up on the answer
// Bodies declared this large are not drained: the front then pauses before closing, which
// would only slow the campaign down without reaching other code.
constexpr uint64_t kUndrainedBody = 262144;

// The token never meets client bytes in a comparison, or the fuzzer's comparison tracing would
// learn it and send it in a request, to see it echoed in a redirect. Answers are searched for
// the public prefix, and the characters after it are compared by hash.
constexpr std::string_view kTokenPrefix = "token-";
constexpr size_t kTokenDigits = 32;
uint64_t tokenHash = 0;

uint64_t hashOf(std::string_view s) {
  uint64_t h = 14695981039346656037u;  // FNV-1a
  for (unsigned char c : s) h = (h ^ c) * 1099511628211u;
  return h;
}

bool holdsToken(std::string_view text) {
  for (size_t at = text.find(kTokenPrefix); at != std::string_view::npos;
       at = text.find(kTokenPrefix, at + 1)) {
    std::string_view digits = text.substr(at + kTokenPrefix.size(), kTokenDigits);
    if (digits.size() == kTokenDigits && hashOf(digits) == tokenHash) return true;
  }
  return false;
}

std::string fixtureBase;
const Handler* routes = nullptr;
// With HAND_OVER_EVERY_HANDLER set, connections go to a front whose every handler hands its loop
// to another thread, as one that runs too long does.
std::shared_ptr<Front> handingOver;

std::string randomHex(size_t bytes) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    const auto c = static_cast<unsigned char>(random.get());
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

void writeFile(const std::string& relative, std::string_view content) {
  const std::filesystem::path path = fixtureBase + "/" + relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every place a lexical escape from either root could land holds the token: the common parent,
// siblings whose names begin with a root's name, names reached by ".." and by escaped dots or
// slashes, and a directory whose name is the token (shown by a listing of the parent).
void makeFixture() {
  char tmpl[] = "/tmp/server-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  fixtureBase = tmpl;
  const std::string digits = randomHex(kTokenDigits / 2);
  tokenHash = hashOf(digits);
  const std::string token = std::string(kTokenPrefix) + digits;
  const std::string secret = "secret " + token + "\n";
  for (const char* outside :
       {"secret", "x", "index.html", "netinstall-private/secret", "netinstall-private/x",
        "netinstall.ks", "netinstallx", "kickstarts-private/aa:bb:cc:dd:ee:ff.ks",
        "kickstarts-private/x", "kickstarts.bak", "%2e%2e/x", "netinstall%2fx", "v1/boot/x"})
    writeFile(outside, secret);
  std::filesystem::create_directories(fixtureBase + "/" + token);

  // Inside the roots: an OS tree, listings with awkward names, index pages, a pipe.
  writeFile("netinstall/Fedora-41/images/pxeboot/vmlinuz", std::string(1500, 'k'));
  writeFile("netinstall/Fedora-41/images/pxeboot/initrd.img", "initrd");
  writeFile("netinstall/Fedora-41/.treeinfo", "[general]\n");
  writeFile("netinstall/x", "inside x\n");
  writeFile("netinstall/notes", "abcdef");
  writeFile("netinstall/%2e%2e/x", "named with escapes\n");
  writeFile("netinstall/sub/a b", "");
  writeFile("netinstall/sub/x&y'z<\">", "");
  writeFile("netinstall/sub/c:d/inner", "");
  writeFile("netinstall/withindex/index.html", "<p>page</p>\n");
  std::filesystem::create_directories(fixtureBase + "/netinstall/dirindex/index.html");
  std::filesystem::create_symlink("Fedora-41", fixtureBase + "/netinstall/link");
  ::mkfifo((fixtureBase + "/netinstall/pipe").c_str(), 0644);
  writeFile("kickstarts/aa:bb:cc:dd:ee:ff.ks", "ks\n");
  writeFile("kickstarts/x", "ks x\n");
}

void removeFixture() {
  std::error_code ignored;
  std::filesystem::remove_all(fixtureBase, ignored);
}

bool declaresUndrainedBody(std::string_view data) {
  constexpr std::string_view kName = "content-length";
  for (size_t i = 0; i + kName.size() <= data.size(); ++i) {
    size_t k = 0;
    while (k < kName.size() && std::tolower(static_cast<unsigned char>(data[i + k])) == kName[k])
      ++k;
    if (k < kName.size()) continue;
    size_t at = i + k;
    while (at < data.size() && !std::isdigit(static_cast<unsigned char>(data[at])) &&
           at - (i + k) < 8)
      ++at;
    uint64_t value = 0;
    while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at])) &&
           value < kUndrainedBody)
      value = value * 10 + static_cast<uint64_t>(data[at++] - '0');
    if (value >= kUndrainedBody) return true;
  }
  return false;
}

std::vector<std::string_view> piecesOf(std::string_view data) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t cut = data.find(kPieceMarker);
    pieces.push_back(data.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    data.remove_prefix(cut + kPieceMarker.size());
  }
}

void writePieces(int fd, const std::vector<std::string_view>& pieces) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(kPiecePause);
    std::string_view rest = pieces[i];
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the server has closed
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  ::shutdown(fd, SHUT_WR);
}

std::string readAnswer(int fd) {
  std::string answer;
  char buf[65536];
  for (int quiet = 0; quiet < kMaxQuietReads;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kReadWaitMs);
    if (ready == 0) {
      ++quiet;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    quiet = 0;
  }
  return answer;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  setLogFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  makeFixture();
  std::atexit(removeFixture);
  const ServiceSettings settings{fixtureBase + "/netinstall", fixtureBase + "/kickstarts",
                                 "http://boot.lan:8080", "Fedora-41", 8080};
  routes = new Handler(serviceRoutes(settings, discoverOS(settings.netinstallDir)));
  if (std::getenv("HAND_OVER_EVERY_HANDLER")) {
    if (Front::open(FrontOptions{.loops = 1}, handingOver)) std::abort();
    FrontSeam::setHandOverRule(*handingOver, std::make_shared<EveryHandlerHandedOver>());
    if (handingOver->start(std::shared_ptr<const Handler>(routes, [](const Handler*) {})))
      std::abort();
    // At exit the front's threads end first, each freeing what it kept for itself, before the
    // leak check looks: a spare thread still ending would leave its buffers looking lost.
    std::atexit([] {
      handingOver->close();
      if (!handingOver->threadsEndedWithin(std::chrono::seconds(10))) std::abort();
    });
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (declaresUndrainedBody(input)) return -1;  // keep out of the corpus
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  const int client = pair[1];

  const std::vector<std::string_view> pieces = piecesOf(input);
  std::thread writer(writePieces, client, std::cref(pieces));
  std::string answer;
  std::thread reader([&] { answer = readAnswer(client); });
  {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(40000);
    peer.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1, a documentation address
    auto* address = reinterpret_cast<const sockaddr*>(&peer);
    if (handingOver) {
      ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
      handingOver->admit(pair[0], address, sizeof peer);  // closed when the answers end
    } else {
      serveConnection(pair[0], *routes, address, sizeof peer);
    }
  }  // closing the server's end ends the reader and any write still waiting
  writer.join();
  reader.join();
  ::close(client);

  if (holdsToken(answer)) {
    std::fprintf(stderr, "secret token in the answer:\n%s\n", answer.c_str());
    std::abort();
  }
  return 0;
}

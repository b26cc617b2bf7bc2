// A rack of machines booting from one server at once, for `make bench`: every machine runs its
// own plan in its own thread over blocking loopback sockets, and all start together. Each step is
// one GET on a new connection or on the machine's one keep-alive connection; every answer's
// status and body length are checked, and bodies are discarded by the kernel without a copy
// (MSG_TRUNC), so the client costs little beside the server.
//
//   rack_boot_client <port> <plan file>
//
// Plan: "machine <name>" starts a machine; each following line is one step,
//   <new|keep> <status> <bytes> <path> [<byte ranges>]
// where <bytes> is the body length exactly, ">=N" for at least N (a multipart answer), or "*".
// Prints "RESULT machines=.. failed=.. last_s=.. median_s=.. bytes=..", and the first errors on
// standard error. Exit status 0 whenever the run finished, failed machines or not. A machine holds
// one connection at a time, so a rack needs a descriptor per machine: the soft limit is raised to
// the hard one, and a rack beyond that is refused before it starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Step {
  bool keepAlive = false;
  int status = 0;
  long long bytes = -1;  // -1: any length
  bool atLeast = false;
  std::string path, ranges;
};

struct Machine {
  std::string name;
  std::vector<Step> steps;
  double seconds = 0;
  long long received = 0;
  std::string error;
};

int port = 0;

int connectToServer() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A server that stops answering fails the machine after a minute instead of hanging the run.
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// The value of header field `name` in `head` (case-insensitive name), or "" when absent.
std::string fieldValue(const std::string& head, const char* name) {
  size_t nameLength = std::strlen(name);
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    size_t start = at + 2;
    if (head.size() > start + nameLength && head[start + nameLength] == ':' &&
        strncasecmp(head.data() + start, name, nameLength) == 0) {
      size_t end = head.find("\r\n", start);
      std::string value = head.substr(start + nameLength + 1, end - start - nameLength - 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      return value;
    }
  }
  return "";
}

// Sends the step's request on `fd` and reads its answer whole. Returns what went wrong, or "".
std::string exchange(int fd, const Step& step, Machine& machine, bool& serverCloses) {
  std::string request = "GET " + step.path + " HTTP/1.1\r\nHost: bench\r\n";
  if (!step.ranges.empty()) request += "Range: bytes=" + step.ranges + "\r\n";
  request += "\r\n";
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string("send: ") + std::strerror(errno);
    sent += static_cast<size_t>(n);
  }
  std::string data;
  size_t headEnd;
  char buffer[16384];
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > 65536) return "answer head over 64 KiB";
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? "closed before the answer's head ended" : std::strerror(errno);
    data.append(buffer, static_cast<size_t>(n));
  }
  std::string head = data.substr(0, headEnd + 2);
  int status = std::atoi(head.c_str() + std::min<size_t>(head.size(), 9));
  if (head.compare(0, 7, "HTTP/1.") != 0 || status != step.status) {
    return "status " + head.substr(0, head.find("\r\n")) + ", expected " +
           std::to_string(step.status);
  }
  std::string length = fieldValue(head, "Content-Length");
  if (length.empty()) return "answer without Content-Length";
  long long body = std::atoll(length.c_str());
  if (step.bytes >= 0 && (step.atLeast ? body < step.bytes : body != step.bytes)) {
    return "Content-Length " + length + ", expected " + (step.atLeast ? ">=" : "") +
           std::to_string(step.bytes);
  }
  long long left = body - static_cast<long long>(data.size() - headEnd - 4);
  if (left < 0) return "more bytes than Content-Length";
  while (left > 0) {
    // Discarded in the kernel: counted, not copied.
    ssize_t n = ::recv(fd, nullptr, static_cast<size_t>(std::min(left, 1LL << 22)), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return (n == 0 ? std::string("closed") : std::strerror(errno)) + " with " +
             std::to_string(left) + " body bytes missing";
    }
    left -= n;
  }
  machine.received += body;
  serverCloses = strcasecmp(fieldValue(head, "Connection").c_str(), "close") == 0;
  return "";
}

void boot(Machine& machine, std::latch& start, Clock::time_point& startedAt) {
  start.arrive_and_wait();
  int keptOpen = -1;
  for (const Step& step : machine.steps) {
    int fd = step.keepAlive && keptOpen >= 0 ? keptOpen : connectToServer();
    if (fd < 0) {
      machine.error = step.path + ": connect: " + std::strerror(errno);
      break;
    }
    bool serverCloses = false;
    std::string error = exchange(fd, step, machine, serverCloses);
    if (step.keepAlive && error.empty() && !serverCloses) {
      keptOpen = fd;
    } else {
      ::close(fd);
      if (step.keepAlive) keptOpen = -1;
    }
    if (!error.empty()) {
      machine.error =
          step.path + (step.ranges.empty() ? "" : " (" + step.ranges + ")") + ": " + error;
      break;
    }
  }
  if (keptOpen >= 0) ::close(keptOpen);
  machine.seconds = std::chrono::duration<double>(Clock::now() - startedAt).count();
}

bool readPlan(const char* path, std::vector<Machine>& machines) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, bytes;
    fields >> kind;
    if (kind == "machine") {
      machines.emplace_back();
      fields >> machines.back().name;
      continue;
    }
    if (kind.empty()) continue;
    if ((kind != "new" && kind != "keep") || machines.empty()) return false;
    Step step;
    step.keepAlive = kind == "keep";
    fields >> step.status >> bytes >> step.path >> step.ranges;
    step.atLeast = bytes.starts_with(">=");
    if (bytes != "*") step.bytes = std::atoll(bytes.c_str() + (step.atLeast ? 2 : 0));
    if (step.status <= 0 || step.path.empty()) return false;
    machines.back().steps.push_back(step);
  }
  return !machines.empty();
}

// Raises the descriptor limit to the hard one; false when that still leaves too few for
// `machines` connections at once (and a few for the process itself).
bool enoughDescriptors(size_t machines) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= machines + 16;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Machine> machines;
  if (argc != 3 || (port = std::atoi(argv[1])) <= 0 || !readPlan(argv[2], machines)) {
    std::fprintf(stderr, "usage: %s <port> <plan file>\n", argv[0]);
    return 2;
  }
  if (!enoughDescriptors(machines.size())) {
    std::fprintf(stderr, "%zu machines need as many descriptors: raise the hard limit\n",
                 machines.size());
    return 2;
  }
  std::latch start(static_cast<std::ptrdiff_t>(machines.size()) + 1);
  Clock::time_point startedAt;
  std::vector<std::thread> threads;
  threads.reserve(machines.size());
  for (Machine& machine : machines) {
    threads.emplace_back(boot, std::ref(machine), std::ref(start), std::ref(startedAt));
  }
  startedAt = Clock::now();
  start.count_down();
  for (std::thread& thread : threads) thread.join();

  std::vector<double> times;
  long long received = 0;
  int failed = 0;
  for (const Machine& machine : machines) {
    times.push_back(machine.seconds);
    received += machine.received;
    if (!machine.error.empty() && ++failed <= 10) {
      std::fprintf(stderr, "%s: %s\n", machine.name.c_str(), machine.error.c_str());
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("RESULT machines=%zu failed=%d last_s=%.3f median_s=%.3f bytes=%lld\n",
              machines.size(), failed, times.back(), times[(times.size() - 1) / 2], received);
  return 0;
}

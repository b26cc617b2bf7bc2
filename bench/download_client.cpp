// Downloads for `make bench` as a fast client makes them: each connection in a thread of its
// own, blocking loopback sockets, one keep-alive GET after another, every body read into a
// buffer 1 MiB at a time (wrk reads 8 KiB a call and is itself the limit near 3-4 GB/s). Every
// answer's status and body length are checked.
//
//   download_client <port> <path> <connections> <seconds>
//
// Prints "RESULT requests=.. bytes=.. duration_us=.. errors=.. cpu_us=..", where bytes counts
// body bytes and cpu_us the client's own CPU time; the first error on standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kReadSize = 1 << 20;

struct Totals {
  std::atomic<long long> requests{0}, bytes{0}, errors{0};
  std::atomic<bool> reported{false};
};

void report(Totals& totals, const std::string& what) {
  totals.errors.fetch_add(1);
  if (!totals.reported.exchange(true)) std::fprintf(stderr, "download_client: %s\n", what.c_str());
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One answer read whole: its body length, or -1 (the error in `error`).
long long readAnswer(int fd, std::vector<char>& buf, std::string& error) {
  std::string head;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      error = "connection ended before the head";
      return -1;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    end = head.find("\r\n\r\n");
  }
  if (head.compare(0, 13, "HTTP/1.1 200 ") != 0) {
    error = "status line " + head.substr(0, head.find("\r\n"));
    return -1;
  }
  const char* field = strcasestr(head.c_str(), "\r\ncontent-length:");
  if (!field || field > head.c_str() + end) {
    error = "no Content-Length";
    return -1;
  }
  const long long length = std::atoll(field + 17);
  long long got = static_cast<long long>(head.size() - end - 4);
  while (got < length) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      error = "connection ended within the body";
      return -1;
    }
    got += n;
  }
  if (got != length) {
    error = "more bytes than the body's length";
    return -1;
  }
  return length;
}

void downloadAll(int port, const std::string& path, Clock::time_point until, Totals& totals) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<char> buf(kReadSize);
  int fd = connectTo(port);
  if (fd < 0) return report(totals, "cannot connect");
  while (Clock::now() < until) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return ::close(fd), report(totals, "cannot send the request");
    std::string error;
    const long long length = readAnswer(fd, buf, error);
    if (length < 0) return ::close(fd), report(totals, error);
    totals.requests.fetch_add(1);
    totals.bytes.fetch_add(length);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: download_client <port> <path> <connections> <seconds>\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const int connections = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  Totals totals;
  const auto start = Clock::now();
  const auto until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] { downloadAll(port, path, until, totals); });
  for (std::thread& t : threads) t.join();
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const long long cpu = (self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1000000LL +
                        self.ru_utime.tv_usec + self.ru_stime.tv_usec;
  std::printf("RESULT requests=%lld bytes=%lld duration_us=%lld errors=%lld cpu_us=%lld\n",
              totals.requests.load(), totals.bytes.load(), static_cast<long long>(us),
              totals.errors.load(), cpu);
  return 0;
}

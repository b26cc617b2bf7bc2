// Heap allocations per keep-alive request, once the server is warm: a boot query for a MAC with
// a kickstart, and a 4 KiB file. This binary alone replaces the global operator new and delete
// with counting versions; every thread of the process is counted while the count is armed, and
// the client in between uses buffers made beforehand and raw send and recv, so what is counted is
// the server's. ALLOCATION_TRACES=1 in the environment prints a backtrace of each counted
// allocation to standard error.
#include <arpa/inet.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "boot/boot_handler.h"
#include "cmd/startup.h"
#include "http/front/event_loop.h"
#include "http/front/hand_over_rule.h"
#include "support/boot_trees.h"
#include "support/test_server.h"
#include "tracking/install_tracker.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOCATIONS_UNCOUNTABLE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ALLOCATIONS_UNCOUNTABLE 1
#endif
#endif

namespace {
std::atomic<bool> armed{false};
std::atomic<uint64_t> allocations{0};
bool printTraces = false;
thread_local bool tracing = false;  // a backtrace being printed allocates nothing counted

void noteAllocation() {
  if (!armed.load(std::memory_order_relaxed)) return;
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (!printTraces || tracing) return;
  tracing = true;
  void* frames[24];
  const int n = backtrace(frames, 24);
  static const char kRule[] = "---- allocation\n";
  (void)!::write(2, kRule, sizeof kRule - 1);
  backtrace_symbols_fd(frames, n, 2);
  tracing = false;
}

[[maybe_unused]] void* countedAllocation(size_t size, size_t alignment) {
  noteAllocation();
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t))
    p = std::malloc(size);
  else if (::posix_memalign(&p, alignment, size) != 0)
    p = nullptr;
  return p;
}
}  // namespace

#ifndef ALLOCATIONS_UNCOUNTABLE
void* operator new(size_t size) {
  if (void* p = countedAllocation(size, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void* operator new(size_t size, std::align_val_t al) {
  if (void* p = countedAllocation(size, static_cast<size_t>(al))) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t al) {
  return operator new(size, al);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return countedAllocation(size, 0);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return countedAllocation(size, 0);
}
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return countedAllocation(size, static_cast<size_t>(al));
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return countedAllocation(size, static_cast<size_t>(al));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
#endif

namespace {
constexpr int kWarmUp = 200;
constexpr int kMeasured = 1000;

// A keep-alive connection whose every step uses memory that exists before counting starts.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Sends `request` and reads one answer whose head gives its length; the answer's bytes, or an
  // empty view when the connection failed.
  std::string_view ask(std::string_view request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
      return {};
    size_t got = 0;
    size_t whole = 0;
    while (whole == 0 || got < whole) {
      const ssize_t n = ::recv(fd_, buf_ + got, sizeof buf_ - got, 0);
      if (n <= 0) return {};
      got += static_cast<size_t>(n);
      if (whole == 0) whole = answerLength(got);
    }
    return {buf_, got};
  }

 private:
  // Head plus body, once the head has arrived; 0 before.
  size_t answerLength(size_t got) const {
    const void* end = memmem(buf_, got, "\r\n\r\n", 4);
    if (!end) return 0;
    const size_t head = static_cast<size_t>(static_cast<const char*>(end) - buf_) + 4;
    const void* field = memmem(buf_, head, "\r\nContent-Length: ", 18);
    if (!field) return head;
    return head + std::strtoull(static_cast<const char*>(field) + 18, nullptr, 10);
  }

  int fd_ = -1;
  bool connected_ = false;
  char buf_[16384];
};

// Loops change hands only where the rule says, never by the watch: a handler slowed by a loaded
// machine would otherwise be handed to a spare at a moment no test chooses, and the first
// hand-over starts that spare's thread, which allocates.
class HandOver final : public HandOverRule {
 public:
  explicit HandOver(bool everyHandler) : everyHandler_(everyHandler) {}
  bool watchRuns() const override { return false; }
  // The held thread goes on only once the spare runs the loop (its first pass beats), so it
  // never takes its own loop back: the two threads alternate, however the scheduler runs them.
  void handlerStarting(const StartedHandler& handler) override {
    if (!everyHandler_) return;
    const uint64_t passes = handler.loop().pulse().passes;
    if (!handler.takeLoop()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handler.loop().pulse().passes == passes && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }

 private:
  const bool everyHandler_;
};

// How many handlers each thread has run: warm-up lasts until every thread the test wants has
// served its share (the spare's thread starts when the scheduler lets it).
class HandlerThreads {
 public:
  void note() {
    const auto self = static_cast<uintptr_t>(pthread_self());
    for (Slot& slot : slots_) {
      uintptr_t seen = slot.thread.load();
      if (seen == 0 && slot.thread.compare_exchange_strong(seen, self)) seen = self;
      if (seen == self) {
        ++slot.handlers;
        return;
      }
    }
  }
  // Whether `threads` threads have each run at least `handlers` handlers.
  bool eachRan(int threads, int handlers) const {
    int enough = 0;
    for (const Slot& slot : slots_) enough += slot.handlers.load() >= handlers ? 1 : 0;
    return enough >= threads;
  }

 private:
  struct Slot {
    std::atomic<uintptr_t> thread{0};
    std::atomic<int> handlers{0};
  };
  Slot slots_[4];
};

class AllocationCount : public ::testing::Test {
 protected:
  explicit AllocationCount(bool everyHandlerHandedOver = false) {
    trees_.tree.file("netinstall/Fedora-41/file4k", std::string(4096, 'x'));
    ServiceSettings settings;
    settings.netinstallDir = trees_.netinstall();
    settings.kickstartDir = trees_.kickstarts();
    settings.baseUrl = BootTrees::kBaseUrl;
    settings.defaultOs = "Fedora-41";
    // As the service runs with a metrics page: counting, and install tracking per loop.
    FrontOptions options;
    options.loops = 1;
    options.counting = true;
    options.watcherOfLoop = [this](size_t loop) { return tracker_.recorderFor(loop); };
    // One spare, so once warm-up has started it no hand-over starts another.
    options.spares = 1;
    threadsWanted_ = everyHandlerHandedOver ? 2 : 1;
    auto routes = std::make_shared<Handler>(serviceRoutes(settings, {"Fedora-41"}));
    Handler noted = [routes, threads = threads_](Answer& w, const Request& r) {
      threads->note();
      (*routes)(w, r);
    };
    server_ = std::make_unique<TestServer>(std::move(noted), options,
                                           std::make_shared<HandOver>(everyHandlerHandedOver));
    printTraces = std::getenv("ALLOCATION_TRACES") != nullptr;
    void* frames[4];
    backtrace(frames, 4);  // loads what backtraces need before any is counted
  }

  // Allocations over kMeasured keep-alive requests, after kWarmUp; `answer` gets the last answer.
  uint64_t allocationsOver(std::string_view request, std::string& answer) {
    RawClient client(server_->port());
    if (!client.connected()) return UINT64_MAX;
    for (int i = 0; i < kWarmUp || !threads_->eachRan(threadsWanted_, kWarmUp / 4); ++i)
      if (i > 100 * kWarmUp || client.ask(request).empty()) return UINT64_MAX;
    allocations.store(0);
    armed.store(true);
    std::string_view last;
    for (int i = 0; i < kMeasured && !(last = client.ask(request)).empty(); ++i) {
    }
    armed.store(false);
    answer.assign(last);
    return allocations.load();
  }

  uint64_t handOvers() { return server_->front().counts()->total().handOvers; }

  static void report(const char* kind, uint64_t total) {
    std::printf("%s: %llu allocations over %d requests (%.2f per request)\n", kind,
                static_cast<unsigned long long>(total), kMeasured, double(total) / kMeasured);
  }

  BootTrees trees_;
  InstallTracker tracker_;
  std::shared_ptr<HandlerThreads> threads_ = std::make_shared<HandlerThreads>();
  int threadsWanted_ = 1;
  std::unique_ptr<TestServer> server_;
};

// A small file's bytes are kept once its change time lies a second back; waiting for that lets
// the count see the steady state rather than the one read that keeps them.
void awaitSettled(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  timespec now{};
  while (::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec <= st.st_ctim.tv_sec + 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(AllocationCount, NonePerWarmKeepAliveRequest) {
#ifdef ALLOCATIONS_UNCOUNTABLE
  GTEST_SKIP() << "sanitizers replace operator new themselves: allocations cannot be counted";
#endif
  const std::string boot = "GET /v1/boot/aa:bb HTTP/1.1\r\nHost: test\r\n\r\n";
  const std::string file = "GET /netinstall/Fedora-41/file4k HTTP/1.1\r\nHost: test\r\n\r\n";
  std::string answer;

  const uint64_t bootTotal = allocationsOver(boot, answer);
  ASSERT_NE(bootTotal, UINT64_MAX) << "the boot queries failed";
  EXPECT_EQ(bodyOf(answer), BootTrees::bootAnswer());
  report("boot query", bootTotal);

  awaitSettled(trees_.tree.path("netinstall/Fedora-41/file4k"));
  const uint64_t fileTotal = allocationsOver(file, answer);
  ASSERT_NE(fileTotal, UINT64_MAX) << "the file requests failed";
  EXPECT_EQ(bodyOf(answer), std::string(4096, 'x'));
  report("4 KiB file", fileTotal);

  // Reading the request and answering it both reuse what the requests before them held.
  EXPECT_EQ(bootTotal, 0u) << "boot query";
  EXPECT_EQ(fileTotal, 0u) << "4 KiB file";
  EXPECT_EQ(handOvers(), 0u);
}

// Every handler hands its loop to the spare and its thread gives the connection back: once the
// spare runs, passing the loop between the two threads allocates nothing either.
class AllocationCountHandedOver : public AllocationCount {
 protected:
  AllocationCountHandedOver() : AllocationCount(true) {}
};

TEST_F(AllocationCountHandedOver, NonePerWarmHandOver) {
#ifdef ALLOCATIONS_UNCOUNTABLE
  GTEST_SKIP() << "sanitizers replace operator new themselves: allocations cannot be counted";
#endif
  const std::string boot = "GET /v1/boot/aa:bb HTTP/1.1\r\nHost: test\r\n\r\n";
  std::string answer;
  const uint64_t total = allocationsOver(boot, answer);
  ASSERT_NE(total, UINT64_MAX) << "the boot queries failed";
  EXPECT_EQ(bodyOf(answer), BootTrees::bootAnswer());
  report("boot query handed over", total);
  EXPECT_GE(handOvers(), uint64_t{kWarmUp + kMeasured});
  EXPECT_EQ(total, 0u);
}
}  // namespace

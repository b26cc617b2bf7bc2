/*
 * Connections are kept in a linked list and in an epoll set, and detached threads take them from
 * there. admit() lists and registers a connection; a thread in waitAndServe() is woken for it, and
 * take() reads, answers, then arms it again or deletes it. The handedOver flag passes the
 * connection from the thread that registered it to the one it wakes. The counters threads_,
 * waiting_ and returns_ decide when threads start or end. After close(), the last thread to leave
 * deletes the connections that remain.
 */
#include "http/waiting_room.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/log.h"
#include "http/request_reader.h"
#include "http/serve_connection.h"

namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStack = 1 << 20;  // sanitizers need room for their own frames
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kThreadStack = 1 << 20;
#else
constexpr size_t kThreadStack = 256 << 10;
#endif
#else
constexpr size_t kThreadStack = 256 << 10;
#endif

// A thread idle this long ends if another one is waiting.
constexpr int kIdleMilliseconds = 5000;
// No thread back to waiting for this long, and none waiting: the others are blocked.
constexpr auto kStallCheck = std::chrono::milliseconds(1);

int eagerThreadCount() {
  // hardware_concurrency() may return 0 when the count is unknown; the lower bound then gives 4.
  // Eight cores give 16.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(4, 2 * cores);
}
// Bytes read ahead for a request head: its allowance and one read more.
constexpr size_t kReadAhead = kHeaderReadLimit + Connection::kReadChunk;

// Carries a shared_ptr through pthread's void* argument, so the room outlives each thread that
// runs in it.
struct ThreadStart {
  std::shared_ptr<WaitingRoom> room;
};
}  // namespace

WaitingRoom::WaitingRoom(int epollFd, int wakeFd)
    : epollFd_(epollFd), wakeFd_(wakeFd), eagerThreads_(eagerThreadCount()) {}

Error WaitingRoom::open(std::shared_ptr<WaitingRoom>& out) {
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return Error("epoll_create1: " + errnoText(errno));
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(epollFd);
    return Error("eventfd: " + errnoText(err));
  }
  // The wake-up stays readable once written: every waiting thread sees it.
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Connections register their own address, so a null pointer tells waitAndServe() that the
  // wake-up is not a connection.
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
    int err = errno;
    ::close(wakeFd);
    ::close(epollFd);
    return Error("epoll_ctl: " + errnoText(err));
  }
  out.reset(new WaitingRoom(epollFd, wakeFd));
  return {};
}

WaitingRoom::~WaitingRoom() {
  forgetAll();
  ::close(wakeFd_);
  ::close(epollFd_);
}

// Does not write conn->prev, which must already be null, since forget() follows it.
void WaitingRoom::hold(Connection* conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  conn->next = first_;
  if (first_) first_->prev = conn;
  first_ = conn;
}

// The caller must be the only thread using the connection. The delete comes after the lock is
// released, so closing a socket does not hold up the list.
void WaitingRoom::forget(Connection* conn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn->prev) conn->prev->next = conn->next;
    if (conn->next) conn->next->prev = conn->prev;
    if (first_ == conn) first_ = conn->next;
  }
  delete conn;  // closing the descriptor takes it out of the epoll set
}

void WaitingRoom::forgetAll() {
  Connection* list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list = first_;
    first_ = nullptr;
  }
  while (list) {
    Connection* next = list->next;
    delete list;
    list = next;
  }
}

void WaitingRoom::admit(std::unique_ptr<Connection> conn) {
  if (closing_) return;
  // The first thread starts with the first connection. If none can start, nobody would serve the
  // connection, so it is dropped here.
  if (threads_.load() == 0 && !startThread()) {
    logf("http: cannot serve connection from %v: %v", conn->remoteAddr(), errnoText(EAGAIN));
    return;
  }
  Connection* c = conn.release();
  // Listed before it is registered, because a woken thread may soon call forget() on it.
  hold(c);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, c->fd(), &ev) != 0) {
    logf("http: cannot serve connection from %v: %v", c->remoteAddr(), errnoText(errno));
    forget(c);
    return;
  }
  // Must be the last use of c: once the flag is set, the serving thread may delete it.
  c->handedOver.store(true, std::memory_order_release);
}

void WaitingRoom::close() {
  closing_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  // Wakes a stall watch sleeping on the flag, so that it sees closing_ and ends.
  spareWanted_.store(true);
  spareWanted_.notify_all();
  if (threads_.load() == 0) forgetAll();
}

bool WaitingRoom::threadsEndedWithin(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (threads_.load() > 0 || stallWatches_.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WaitingRoom::startDetached(void* (*main)(void*)) {
  // The new thread owns this once pthread_create succeeds; otherwise it is deleted below.
  auto* start = new ThreadStart{shared_from_this()};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    rc = pthread_create(&thread, &attr, main, start);
    pthread_attr_destroy(&attr);
  }
  if (rc == 0) return true;
  delete start;
  return false;
}

// Counts the thread before it runs, so a concurrent keepOneWaiting() already sees it as waiting
// and starts no second one.
bool WaitingRoom::startThread() {
  threads_.fetch_add(1);
  waiting_.fetch_add(1);
  if (startDetached(threadMain)) return true;
  waiting_.fetch_sub(1);
  threads_.fetch_sub(1);
  return false;
}

void* WaitingRoom::threadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->room->waitAndServe();
  return nullptr;
}

void* WaitingRoom::stallWatchMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->room->watchForStalls();
  return nullptr;
}

// Lowers waiting_ itself. With two idle threads, one takes it from 2 to 1 and ends; the other then
// reads 1 and stays.
bool WaitingRoom::retireIdleThread() {
  int w = waiting_.load();
  while (w > 1)
    if (waiting_.compare_exchange_weak(w, w - 1)) return true;
  return false;
}

void WaitingRoom::keepOneWaiting() {
  if (waiting_.load() > 0) return;
  // Without a thread to start, this request is still answered; others wait for it.
  if (threads_.load() < eagerThreads_) {
    startThread();
    return;
  }
  if (stallWatches_.load() == 0) {
    int none = 0;
    // Of several threads arriving here, the exchange lets one start the watch. If that fails, it
    // gives the count back and tries a serving thread directly.
    if (stallWatches_.compare_exchange_strong(none, 1) && !startDetached(stallWatchMain)) {
      stallWatches_.fetch_sub(1);
      startThread();
      return;
    }
  }
  if (!spareWanted_.exchange(true)) spareWanted_.notify_one();
}

void WaitingRoom::watchForStalls() {
  while (!closing_) {
    spareWanted_.wait(false);
    const uint64_t returnsBefore = returns_.load();
    std::this_thread::sleep_for(kStallCheck);
    if (closing_) break;
    // Cleared before the look at waiting_, so an ask made meanwhile is not lost.
    spareWanted_.store(false);
    if (waiting_.load() > 0) continue;
    // Still nobody waiting, so the flag is set again and the next round checks at once. If
    // returns_ stood at 40 before and after the sleep, a thread is started; had it reached 41, the
    // threads are merely busy.
    spareWanted_.store(true);
    if (returns_.load() == returnsBefore) startThread();
  }
  stallWatches_.fetch_sub(1);
}

void WaitingRoom::waitAndServe() {
  bool retired = false;
  while (!closing_) {
    epoll_event ev{};
    int n = ::epoll_wait(epollFd_, &ev, 1, kIdleMilliseconds);
    if (n == 0) {
      if (retireIdleThread()) {
        retired = true;
        break;
      }
      continue;
    }
    if (n < 0 || ev.data.ptr == nullptr) continue;  // interrupted, or closing
    waiting_.fetch_sub(1);
    auto* conn = static_cast<Connection*>(ev.data.ptr);
    // The registering thread may not yet have let go of it (a matter of instructions).
    while (!conn->handedOver.exchange(false, std::memory_order_acquire)) std::this_thread::yield();
    take(conn);
    waiting_.fetch_add(1);
    returns_.fetch_add(1, std::memory_order_relaxed);
  }
  // A retired thread was already taken off waiting_ by retireIdleThread().
  if (!retired) waiting_.fetch_sub(1);
  // fetch_sub returns the earlier value, so 1 means this was the last thread.
  if (threads_.fetch_sub(1) == 1 && closing_) forgetAll();
}

void WaitingRoom::take(Connection* conn) {
  conn->receiveArrived(kReadAhead);
  Progress p = serveArrived(*conn, *root_, [this] { keepOneWaiting(); });
  if (p == Progress::Finished || closing_) {
    forget(conn);
    return;
  }
  conn->releaseIdleMemory();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = conn;
  // Arms the one-shot registration again. Another thread may wake immediately, but it spins until
  // handedOver is set below, so conn may still be used up to that store.
  if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, conn->fd(), &ev) != 0) {
    forget(conn);
    return;
  }
  conn->handedOver.store(true, std::memory_order_release);
}

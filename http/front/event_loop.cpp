#include "http/front/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <thread>

#include "base/log.h"
#include "http/front/acceptor.h"
#include "http/front/call_batch.h"
#include "http/front/front.h"

namespace {
constexpr int kBatch = 64;
// After an answer that half-closes, the client gets this long to read it before the close,
// instead of a reset that could destroy the answer on its way.
constexpr auto kHalfClosePause = std::chrono::milliseconds(500);
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kEndEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

void apply(Socket& socket, uint32_t events) {
  if (events & kReadEvents) socket.readable = true;
  if (events & kEndEvents) socket.hungUp();
  if (events & kWriteEvents) socket.writable = true;
}

// Each thread's: the log lines of the handler it runs now. Not the loop's, since a handler
// taken over goes on logging on its own thread while another runs the loop.
LogBatch& threadHandlerLines() {
  thread_local LogBatch lines;
  return lines;
}
}  // namespace

EventLoop::EventLoop(Front* front, const Handler* root, int epollFd, int wakeFd)
    : front_(front), root_(root), epollFd_(epollFd), wakeFd_(wakeFd) {}

Error EventLoop::open(Front* front, const Handler* root, std::unique_ptr<EventLoop>& out) {
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return Error("epoll_create1: " + errnoText(errno));
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    int err = errno;
    ::close(epollFd);
    return Error("eventfd: " + errnoText(err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
    int err = errno;
    ::close(wakeFd);
    ::close(epollFd);
    return Error("epoll_ctl: " + errnoText(err));
  }
  out.reset(new EventLoop(front, root, epollFd, wakeFd));
  return {};
}

EventLoop::~EventLoop() {
  // No thread runs the loop any more.
  while (first_) {
    Connection* next = first_->loop.next;
    delete first_;
    first_ = next;
  }
  ::close(wakeFd_);
  ::close(epollFd_);
}

void EventLoop::admit(int fd, const sockaddr* peer, socklen_t peerLength) {
  enlist(fd, peer, peerLength);
}

void EventLoop::admitAccepted(int fd, const sockaddr* peer, socklen_t peerLength) {
  Connection* conn = enlist(fd, peer, peerLength);
  if (!conn) return;
  conn->socket().readable = true;
  pushReady(conn);
}

Connection* EventLoop::enlist(int fd, const sockaddr* peer, socklen_t peerLength) {
  auto* conn = new Connection(fd, peer, peerLength, counts_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_.load()) {
      delete conn;
      return nullptr;
    }
    conn->loop.next = first_;
    if (first_) first_->loop.prev = conn;
    first_ = conn;
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  // Published before the set can report it, so the loop never waits for this thread: after
  // a successful add this thread no longer touches it, and after a failed one no event names it.
  conn->registered.store(true, std::memory_order_release);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = conn;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0) return conn;
  logf("http: cannot serve connection from %v: %v", conn->socket().peerText(), errnoText(errno));
  // It never entered the set: no event names it and no list of the loop holds it.
  assert(!conn->loop.inReady && !conn->loop.inSending && !conn->loop.inPauses);
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn->loop.prev) conn->loop.prev->loop.next = conn->loop.next;
  if (conn->loop.next) conn->loop.next->loop.prev = conn->loop.prev;
  if (first_ == conn) first_ = conn->loop.next;
  count_.fetch_sub(1, std::memory_order_relaxed);
  delete conn;
  return nullptr;
}

Error EventLoop::setListenerInSet(bool inSet) {
  if (!inSet) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, acceptor_->fd(), nullptr);
    return {};
  }
  // Level-triggered: what one pass leaves waiting is reported again on the next wait.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = acceptor_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, acceptor_->fd(), &ev) == 0 || errno == EEXIST) return {};
  return Error("epoll_ctl: " + errnoText(errno));
}

size_t EventLoop::connectionCount() const {
  return count_.load(std::memory_order_relaxed);
}

void EventLoop::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_.store(true);
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool EventLoop::takeOver(uint64_t stamp) {
  return stamp != 0 && stamp != kTaken &&
         stamp_.compare_exchange_strong(stamp, kTaken, std::memory_order_acq_rel);
}

uint64_t EventLoop::handlerStarting(Connection& conn) {
  inHandler_ = &conn;
  const uint64_t stamp = ++lastStamp_;
  stamp_.store(stamp, std::memory_order_seq_cst);
  if (front_) front_->handlerStarted(*this, stamp);
  return stamp;
}

LogBatch& EventLoop::handlerLines() {
  return threadHandlerLines();
}

const BodyKeeping& EventLoop::bodyKeeping() const {
  static const BodyKeeping none;
  return front_ ? front_->bodyKeeping() : none;
}

bool EventLoop::handlerReturned(uint64_t stamp) {
  if (!stamp_.compare_exchange_strong(stamp, 0, std::memory_order_acq_rel)) {
    threadHandlerLines().flush();  // the held answer's lines, before it is sent
    return false;
  }
  inHandler_ = nullptr;
  passLog_.take(threadHandlerLines());
  return true;
}

void EventLoop::giveBack(Connection* conn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    returned_.push_back(conn);
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

Connection* EventLoop::run() {
  const RunningLoop running(local_);
  // Taken over: the connection whose handler the last runner still runs is held.
  if (inHandler_) {
    inHandler_->loop.held = true;
    inHandler_ = nullptr;
  }
  stamp_.store(0, std::memory_order_seq_cst);
  Connection* held = nullptr;
  while (!closing_.load(std::memory_order_relaxed) && !failure_) {
    held = servePass();
    if (held) break;
    waitForEvents(msUntilNextPause());
  }
  return held;
}

void EventLoop::runOnce(int timeoutMs) {
  const RunningLoop running(local_);
  int untilPause = msUntilNextPause();
  waitForEvents(untilPause < 0 ? timeoutMs : std::min(untilPause, std::max(timeoutMs, 0)));
  servePass();
}

Connection* EventLoop::servePass() {
  for (;;) {
    // Every round counts as a pass: a loop kept busy by steady load still shows it lives.
    pulse_.beat();
    if (Connection* held = serveTurns()) return held;
    sendAll();
    if (ready_.empty() || closing_.load(std::memory_order_relaxed) || failure_) return nullptr;
    // Work remains (a pipelining client, say): connections that became ready meanwhile join
    // the queue before any connection gets a second turn.
    waitForEvents(0);
  }
}

Connection* EventLoop::serveTurns() {
  // A round that a taken-over runner left goes on where it stopped.
  if (turnAt_ == turn_.size()) {
    turn_.clear();
    turnAt_ = 0;
    turn_.swap(ready_);
  }
  while (turnAt_ < turn_.size()) {
    Connection* conn = turn_[turnAt_++];
    if (!conn) continue;  // freed since the round began
    conn->loop.inReady = false;
    if (conn->loop.inSending) continue;  // its answer goes first
    // One request at most: advance() returns once an answer is laid out.
    Connection::LoopStep step = conn->advance(*root_, *this);
    if (step == Connection::LoopStep::Held) return conn;
    dispatch(conn, step);
  }
  return nullptr;
}

void EventLoop::sendAll() {
  // The answers go in batches, each connection's leading bytes one send of the batch, made
  // together; what remains of an answer (a file, say) is sent by the connection after.
  for (size_t from = 0; from < sending_.size();) {
    calls_.clear();
    slots_.clear();
    size_t to = from;
    for (; to < sending_.size() && !calls_.full(); ++to) {
      const bool gathered = sending_[to]->gatherSend(calls_.next());
      slots_.push_back(gathered ? static_cast<int>(calls_.size()) : -1);
      if (gathered) calls_.keep();
    }
    calls_.run();
    // The round's lines follow its first sends: an answer never waits for the log (a journal's
    // socket, the other loops' lines). They are still written before any connection of the
    // loop ends, so a client that has read to the end finds its lines.
    if (const uint64_t mark = logQueue_.pass(passLog_)) logMark_ = mark;
    // By index: a connection that the socket refuses frees itself, never another one.
    for (size_t i = from; i < to; ++i) {
      Connection* conn = sending_[i];
      conn->loop.inSending = false;
      const int slot = slots_[i - from];
      dispatch(conn,
               slot < 0 ? conn->send() : conn->send(calls_.result(static_cast<size_t>(slot))));
    }
    from = to;
  }
  sending_.clear();
  // A round that had no answer to send: a client gone, say.
  if (const uint64_t mark = logQueue_.pass(passLog_)) logMark_ = mark;
}

void EventLoop::dispatch(Connection* conn, Connection::LoopStep step) {
  switch (step) {
    case Connection::LoopStep::Wait:
      if (conn->hasOutput() && !conn->socket().writable) askWriteEvents(conn);
      return;
    case Connection::LoopStep::Ready:
      pushReady(conn);
      return;
    case Connection::LoopStep::Send:
      if (!conn->socket().writable) {
        askWriteEvents(conn);
        return;
      }
      if (!conn->loop.inSending) {
        conn->loop.inSending = true;
        sending_.push_back(conn);
      }
      return;
    case Connection::LoopStep::Close:
      deleteEnded(conn);
      return;
    case Connection::LoopStep::Pause:
      logQueue_.writeUpTo(logMark_);
      conn->socket().shutdownWrite();
      conn->loop.inPauses = true;
      pauses_.emplace_back(pauseNow() + kHalfClosePause, conn);
      return;
    case Connection::LoopStep::Held:
      return;  // handled by servePass
  }
}

void EventLoop::askWriteEvents(Connection* conn) {
  if (conn->loop.writeEventsAsked) return;
  conn->loop.writeEventsAsked = true;
  // Registered only once a send has found the socket full: most answers never need it. The
  // kernel reports the socket at once if room came meanwhile.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT | EPOLLET;
  ev.data.ptr = conn;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, conn->socket().fd(), &ev) != 0) deleteEnded(conn);
}

void EventLoop::pushReady(Connection* conn) {
  if (conn->loop.inReady) return;
  conn->loop.inReady = true;
  ready_.push_back(conn);
}

void EventLoop::deleteEnded(Connection* conn) {
  // A pausing connection returns nothing but Wait until its pause ends, so it is never freed
  // from a list of the pass while it still stands in pauses_.
  assert(!conn->loop.held && !conn->loop.inPauses);
  logQueue_.writeUpTo(logMark_);  // its client may read the log once it sees the end
  if (conn->loop.inReady) {
    // Waiting for this round's turn or the next's.
    auto it = std::find(ready_.begin(), ready_.end(), conn);
    if (it != ready_.end())
      ready_.erase(it);
    else
      std::replace(turn_.begin() + static_cast<ptrdiff_t>(turnAt_), turn_.end(), conn,
                   static_cast<Connection*>(nullptr));
  }
  if (conn->loop.inSending) sending_.erase(std::find(sending_.begin(), sending_.end(), conn));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn->loop.prev) conn->loop.prev->loop.next = conn->loop.next;
    if (conn->loop.next) conn->loop.next->loop.prev = conn->loop.prev;
    if (first_ == conn) first_ = conn->loop.next;
    count_.fetch_sub(1, std::memory_order_relaxed);
  }
  delete conn;  // closing the descriptor takes it out of the epoll set
}

void EventLoop::waitForEvents(int timeoutMs) {
  epoll_event events[kBatch];
  pulse_.setWaiting(true);
  int n = ::epoll_wait(epollFd_, events, kBatch, timeoutMs);
  pulse_.setWaiting(false);
  if (n < 0) {
    if (errno == EINTR) return;
    failure_ = Error("epoll_wait: " + errnoText(errno));
    logf("http: event loop stopped: %v", failure_);
    if (front_) front_->loopFailed(failure_);
    return;
  }
  bool woken = false;
  bool connecting = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr == nullptr) {
      woken = true;
      continue;
    }
    if (acceptor_ && events[i].data.ptr == acceptor_) {
      connecting = true;
      continue;
    }
    note(static_cast<Connection*>(events[i].data.ptr), events[i].events);
  }
  if (woken) {
    uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
    takeReturned();
  }
  if (connecting) acceptor_->acceptInto(*this);
  if (!pauses_.empty()) endPauses(pauseNow());
}

void EventLoop::note(Connection* conn, uint32_t events) {
  // Published before it was added to the set (see admit); the load makes that order visible
  // to the thread sanitizer, which does not see the kernel's.
  while (!conn->registered.load(std::memory_order_acquire)) std::this_thread::yield();
  if (conn->loop.held) {
    conn->loop.heldEvents |= events;
    return;
  }
  apply(conn->socket(), events);
  pushReady(conn);
}

void EventLoop::takeReturned() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    takenBack_.swap(returned_);
  }
  for (Connection* conn : takenBack_) {
    conn->loop.held = false;
    apply(conn->socket(), std::exchange(conn->loop.heldEvents, 0));
    pushReady(conn);
  }
  takenBack_.clear();
}

std::chrono::steady_clock::time_point EventLoop::pauseNow() const {
  return front_ ? front_->pauseNow() : std::chrono::steady_clock::now();
}

int EventLoop::msUntilNextPause() const {
  if (pauses_.empty()) return -1;
  auto left = pauses_.front().first - pauseNow();
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::max<int64_t>(ms, 0));
}

void EventLoop::endPauses(std::chrono::steady_clock::time_point now) {
  while (!pauses_.empty() && pauses_.front().first <= now) {
    Connection* conn = pauses_.front().second;
    pauses_.pop_front();
    conn->loop.inPauses = false;
    conn->socket().readable = true;  // whatever came since the last event
    conn->endPause();
    deleteEnded(conn);
  }
}

bool EventLoop::allWaitForRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Connection* c = first_; c; c = c->loop.next)
    if (!c->waitsForRequest()) return false;
  return true;
}

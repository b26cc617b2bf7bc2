#include "http/front/acceptor.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "http/front/event_loop.h"

namespace {
constexpr std::chrono::milliseconds kFirstDelay{5};
constexpr std::chrono::milliseconds kLongestDelay{1000};

// Failures that say something about one connection, not the listener: the next is taken when
// the socket is reported again.
bool skipConnection(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Running out of descriptors, or a time-out: accepting pauses and is tried again.
bool pauseFor(int err) {
  return err == EMFILE || err == ENFILE || err == ETIMEDOUT;
}

std::string delayText(std::chrono::milliseconds d) {
  if (d >= kLongestDelay) return "1s";
  return std::to_string(d.count()) + "ms";
}

bool paused(uint64_t round) {
  return round % 2 != 0;
}
}  // namespace

Acceptor::Acceptor(Descriptor listenFd, std::string addressText, std::vector<EventLoop*> loops,
                   FrontCounts* counts)
    : fd_(std::move(listenFd)),
      addressText_(std::move(addressText)),
      loops_(std::move(loops)),
      counts_(counts) {}

std::string Acceptor::errorText(int err) const {
  return "accept tcp " + addressText_ + ": accept4: " + errnoText(err);
}

void Acceptor::acceptInto(EventLoop& loop) {
  const uint64_t round = round_.load(std::memory_order_acquire);
  // A report from before a pause began: the loop leaves the socket alone until it resumes.
  if (paused(round)) return;
  // One connection a report: a burst that arrives together wakes one loop for each connection
  // while loops wait, and each takes its own; one loop taking the whole burst would serve it
  // alone. What waits still is reported again on this loop's next wait, and on the others'.
  acceptOne(loop, round);
}

void Acceptor::acceptOne(EventLoop& loop, uint64_t round) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const int fd =
      ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    // Read first, so that loops accepting at full speed share the line without writing it.
    // After the connection was taken: a pause that still saw it waiting has published its delay
    // by then (see pause).
    if (delayMs_.load(std::memory_order_seq_cst) != 0) settle();
    EventLoop& target = lightestBeside(loop);
    if (&target == &loop)
      loop.admitAccepted(fd, reinterpret_cast<sockaddr*>(&peer), len);
    else
      target.admit(fd, reinterpret_cast<sockaddr*>(&peer), len);
    return;
  }
  const int err = errno;
  // Another loop took it first, or it failed alone: the socket is reported again if more wait.
  if (err == EAGAIN || err == EWOULDBLOCK || skipConnection(err)) return;
  if (!pauseFor(err)) {
    end(Error(errorText(err)));
  } else if (connectionWaits()) {
    // accept4 takes a descriptor before it looks for a connection, so with none left it fails
    // even where another loop has just taken the last one waiting: that is no failure.
    pause(round, err);
  }
}

EventLoop& Acceptor::lightestBeside(EventLoop& accepting) const {
  EventLoop* lightest = &accepting;
  size_t least = accepting.connectionCount();
  for (EventLoop* other : loops_) {
    const size_t load = other->connectionCount();
    if (load < least) {
      lightest = other;
      least = load;
    }
  }
  return *lightest;
}

bool Acceptor::connectionWaits() const {
  pollfd ready{fd_.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

void Acceptor::settle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (delayMs_.load(std::memory_order_relaxed) == 0) return;
  delayMs_.store(0, std::memory_order_relaxed);
  // A new round: a failure met alongside this success, in the round before, is not reported;
  // one met after it starts the sequence again at its first delay.
  const uint64_t round = round_.load(std::memory_order_relaxed);
  if (!paused(round)) round_.store(round + 2, std::memory_order_release);
}

void Acceptor::pause(uint64_t round, int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Another loop met the failure of this round first, or the round is over.
  if (round_.load(std::memory_order_relaxed) != round) return;
  const std::chrono::milliseconds last{delayMs_.load(std::memory_order_relaxed)};
  const auto delay = last.count() == 0 ? kFirstDelay : std::min(last * 2, kLongestDelay);
  // The delay is published before the last look at the socket. Another loop that takes the
  // waiting connection after that look sees the delay and settles, so the next failure starts
  // the sequence again; one that took it before leaves nothing waiting, and this failure came
  // alongside its success, which is no failure. Either way no stale delay is left behind
  // (it would start the next sequence at 10ms).
  delayMs_.store(delay.count(), std::memory_order_seq_cst);
  if (!connectionWaits()) {
    delayMs_.store(last.count(), std::memory_order_relaxed);
    return;
  }
  round_.store(round + 1, std::memory_order_release);
  (void)setListenerInSets(false);
  logf("http: Accept error: %v; retrying in %v", errorText(err), delayText(delay));
  if (counts_) counts_->acceptRetry();
  changed_.notify_all();
}

Error Acceptor::serve(LoopPulse& pulse) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!ended_) {
      round_.store(round_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      if (Error err = setListenerInSets(true)) {
        ended_ = true;
        reason_ = err;
      }
    }
    pulse.setWaiting(true);
    changed_.wait(lock, [&] { return ended_ || paused(round_.load(std::memory_order_relaxed)); });
    pulse.beat();
    if (ended_) break;
    // Pausing on purpose: the thread is alive meanwhile, and so its pulse says.
    const std::chrono::milliseconds delay{delayMs_.load(std::memory_order_relaxed)};
    changed_.wait_for(lock, delay, [&] { return ended_ || cutShort_; });
    pulse.beat();
    if (ended_) break;
  }
  pulse.setWaiting(false);
  return reason_;
}

void Acceptor::end(const Error& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  ended_ = true;
  reason_ = reason;
  if (!paused(round_.load(std::memory_order_relaxed))) {
    round_.store(round_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    (void)setListenerInSets(false);
  }
  changed_.notify_all();
}

void Acceptor::shutdown() {
  ::shutdown(fd_.get(), SHUT_RDWR);
  std::lock_guard<std::mutex> lock(mutex_);
  cutShort_ = true;
  changed_.notify_all();
}

Error Acceptor::setListenerInSets(bool inSets) {
  Error err;
  for (EventLoop* loop : loops_) {
    Error refused = loop->setListenerInSet(inSets);
    if (!err) err = refused;
  }
  if (err) {
    // A loop left out would never accept: end with the socket out of every set.
    for (EventLoop* loop : loops_) loop->setListenerInSet(false);
  }
  return err;
}

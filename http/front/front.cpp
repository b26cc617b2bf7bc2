#include "http/front/front.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "http/front/hand_over_rule.h"

namespace {
// Handlers are shallow: a small stack keeps a spare thread cheap. The sanitizers need room for
// frames of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStack = 1 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kThreadStack = 1 << 20;
#else
constexpr size_t kThreadStack = 256 << 10;
#endif
#else
constexpr size_t kThreadStack = 256 << 10;
#endif

// A handler still running after between one and two of these is taken from its loop.
constexpr auto kWatchTick = std::chrono::milliseconds(1);
// The watch sleeps until the next handler after this many ticks in which none ran.
constexpr int kQuietTicks = 100;
// A spare thread with no loop to run for this long ends.
constexpr auto kSpareIdle = std::chrono::seconds(5);

struct ThreadStart {
  std::shared_ptr<Front> front;
  EventLoop* loop;
};

}  // namespace

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

Error Front::open(const FrontOptions& options, std::shared_ptr<Front>& out) {
  std::shared_ptr<Front> front(new Front(options));
  const int cores = usableCores();
  const int loops = options.loops > 0 ? options.loops : std::max(1, cores);
  const int spares = options.spares > 0 ? options.spares : kSparesPerLoop * loops;
  front->maxWorkers_ = loops + spares;
  front->orphans_.reserve(static_cast<size_t>(loops));
  if (options.counting || options.watcherOfLoop)
    front->counts_ = std::make_unique<FrontCounts>(static_cast<size_t>(loops));
  for (int i = 0; i < loops; ++i) {
    std::unique_ptr<EventLoop> loop;
    if (Error err = EventLoop::open(front.get(), nullptr, loop)) return err;
    if (front->counts_) {
      LoopCounts& counts = front->counts_->loop(static_cast<size_t>(i));
      if (options.watcherOfLoop) counts.watcher = options.watcherOfLoop(static_cast<size_t>(i));
      loop->setCounts(&counts);
    }
    front->loops_.push_back(std::move(loop));
  }
  out = std::move(front);
  return {};
}

Front::~Front() = default;

void Front::listenOn(Descriptor fd, std::string addressText) {
  std::vector<EventLoop*> loops;
  for (auto& loop : loops_) loops.push_back(loop.get());
  acceptor_ = std::make_unique<Acceptor>(std::move(fd), std::move(addressText), std::move(loops),
                                         counts_.get());
  for (auto& loop : loops_) loop->setAcceptor(acceptor_.get());
}

Error Front::start(std::shared_ptr<const Handler> root) {
  root_ = std::move(root);
  for (auto& loop : loops_) loop->setRoot(root_.get());
  for (auto& loop : loops_)
    if (!startThread(workerMain, loop.get())) return Error("pthread_create: " + errnoText(EAGAIN));
  if ((!rule_ || rule_->watchRuns()) && !startThread(watchMain, nullptr))
    return Error("pthread_create: " + errnoText(EAGAIN));
  return {};
}

bool Front::startThread(void* (*main)(void*), EventLoop* loop) {
  auto* start = new ThreadStart{shared_from_this(), loop};
  threads_.fetch_add(1);
  if (main == workerMain) {
    std::lock_guard<std::mutex> lock(spareMutex_);
    ++workers_;
  }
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
  threads_.fetch_sub(1);
  if (main == workerMain) workerEnded();
  delete start;
  return false;
}

void* Front::workerMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->front->work(start->loop);
  start->front->threads_.fetch_sub(1);
  return nullptr;
}

void* Front::watchMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->front->watch();
  start->front->threads_.fetch_sub(1);
  return nullptr;
}

void Front::admit(int fd, const sockaddr* peer, socklen_t peerLength) {
  size_t i = nextLoop_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  loops_[i]->admit(fd, peer, peerLength);
}

void Front::work(EventLoop* loop) {
  for (;;) {
    // A thread started as a spare takes the loop that wanted it; one idle too long ends.
    if (!loop && !(loop = awaitLoop())) return;
    if (Connection* held = loop->run()) loop->giveBack(held);
    if (closing_.load()) {
      workerEnded();
      return;
    }
    loop = nullptr;
  }
}

EventLoop* Front::awaitLoop() {
  std::unique_lock<std::mutex> lock(spareMutex_);
  ++idleSpares_;
  spareWanted_.wait_for(lock, kSpareIdle, [&] { return !orphans_.empty() || closing_.load(); });
  --idleSpares_;
  if (orphans_.empty() || closing_.load()) {
    // Counted out under the lock that hands loops over, so no loop is left waiting for it.
    --workers_;
    return nullptr;
  }
  EventLoop* loop = orphans_.front();
  orphans_.erase(orphans_.begin());
  return loop;
}

void Front::handToSpare(EventLoop& loop) {
  if (counts_) counts_->handOver();
  {
    std::lock_guard<std::mutex> lock(spareMutex_);
    orphans_.push_back(&loop);
    // Each idle spare takes one orphan; more orphans than spares need new threads, up to the
    // limit. Beyond it the loop waits for the first held thread to come back as a spare.
    if (idleSpares_ >= static_cast<int>(orphans_.size())) {
      spareWanted_.notify_one();
      return;
    }
    if (workers_ >= maxWorkers_) return;
  }
  if (!startThread(workerMain, nullptr)) {
    // Without a thread to start, the loop waits for the held thread to come back as a spare.
    logf("http: cannot start a thread: %v", errnoText(EAGAIN));
  }
}

void Front::workerEnded() {
  std::lock_guard<std::mutex> lock(spareMutex_);
  --workers_;
}

bool StartedHandler::takeLoop() const {
  return front_->takeLoop(*loop_, stamp_);
}

bool Front::takeLoop(EventLoop& loop, uint64_t stamp) {
  if (!loop.takeOver(stamp)) return false;
  handToSpare(loop);
  return true;
}

std::chrono::steady_clock::time_point Front::pauseNow() const {
  return pauseClock_ ? pauseClock_() : std::chrono::steady_clock::now();
}

void Front::handlerStarted(EventLoop& loop, uint64_t stamp) {
  if (rule_) rule_->handlerStarting(StartedHandler(*this, loop, stamp));
  // Seen by the watch as it goes to sleep, or the watch sees the stamp (both are sequentially
  // consistent), so a handler never runs unwatched.
  if (watchParked_.load(std::memory_order_seq_cst) && watchParked_.exchange(false))
    watchParked_.notify_one();
}

void Front::watch() {
  std::vector<uint64_t> seen(loops_.size(), 0);
  int quiet = 0;
  while (!closing_.load()) {
    std::this_thread::sleep_for(kWatchTick);
    bool running = false;
    for (size_t i = 0; i < loops_.size(); ++i) {
      const uint64_t stamp = loops_[i]->handlerStamp();
      if (stamp == 0 || stamp == EventLoop::kTaken) {
        seen[i] = 0;
        continue;
      }
      running = true;
      // The same handler as a tick ago: it has run for at least a tick.
      if (stamp == seen[i] && takeLoop(*loops_[i], stamp)) {
        seen[i] = 0;
        continue;
      }
      seen[i] = stamp;
    }
    quiet = running ? 0 : quiet + 1;
    if (quiet < kQuietTicks) continue;
    watchParked_.store(true, std::memory_order_seq_cst);
    bool anyRunning = false;
    for (auto& loop : loops_) {
      uint64_t stamp = loop->handlerStamp();
      anyRunning = anyRunning || (stamp != 0 && stamp != EventLoop::kTaken);
    }
    if (anyRunning) {
      watchParked_.store(false);
    } else {
      watchParked_.wait(true);
    }
    quiet = 0;
  }
}

void Front::close() {
  closing_.store(true);
  for (auto& loop : loops_) loop->close();
  {
    std::lock_guard<std::mutex> lock(spareMutex_);
    spareWanted_.notify_all();
  }
  watchParked_.store(false);
  watchParked_.notify_all();
}

size_t Front::connectionCount() const {
  size_t n = 0;
  for (const auto& loop : loops_) n += loop->connectionCount();
  return n;
}

std::vector<PulseReading> Front::pulses() const {
  std::vector<PulseReading> readings;
  readings.reserve(loops_.size() + 1);
  readings.push_back(acceptPulse_.read());
  for (const auto& loop : loops_) readings.push_back(loop->pulse());
  return readings;
}

bool Front::threadsEndedWithin(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (threads_.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Front::loopFailed(const Error& err) {
  {
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (failure_) return;
    failure_ = err;
  }
  if (onFailure_) onFailure_();
}

Error Front::failure() const {
  std::lock_guard<std::mutex> lock(failureMutex_);
  return failure_;
}

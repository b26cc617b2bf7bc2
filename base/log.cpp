#include "base/log.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/decimal.h"

namespace {
// Whether the kernel keeps each write to `fd` whole beside other threads' writes: it does for
// a regular file, where writes to one open file never overlap. A pipe or a socket (the journal)
// may take a large write in pieces, between which another thread's bytes could land.
bool keptWhole(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Where lines go. The writer (the writer thread when one runs, see LogWriterThread, or else the
// thread that logs) takes what every loop's queue holds into one write; a loop writes its own
// queue only when its lines must be out at once. Writers of a pipe or a socket take turns, as
// the kernel could split their writes.
struct LogTarget {
  std::shared_mutex swap;  // taken alone by setLogFd, so no write is under way on an old fd
  std::mutex writing;      // the writer's; guards `pieces`
  int fd = 2;
  std::atomic<bool> kernelKeepsWhole{keptWhole(2)};
  std::vector<iovec> pieces;
  std::vector<LogQueue*> taken;  // the queues of the write under way, with `pieces`
  std::mutex registry;           // guards `queues`
  std::vector<LogQueue*> queues;
  std::atomic<bool> writerRuns{false};
  std::atomic<bool> writerParked{false};  // the writer thread waits to be woken by new lines
  std::atomic<bool> stopping{false};
};
LogTarget& logTarget() {
  static auto* target = new LogTarget();  // never destroyed: threads may log while exiting
  return *target;
}
thread_local LogBatch* holding = nullptr;  // see HoldLogLines
// A batch this large is written at once rather than grown further.
constexpr size_t kBatchLimit = 65536;
// A queue holding this much, while the log takes lines more slowly than they come (a journal
// that lags), is written by the loop that fills it: the loop waits for the log as it would
// without a writer thread, rather than its queue growing.
constexpr size_t kQueueLimit = 1 << 20;
// A busy service's lines leave in writes of this long's worth.
constexpr auto kWriterPause = std::chrono::milliseconds(1);

void writePieces(int fd, iovec* piece, size_t left) {
  while (left > 0) {
    const ssize_t n = ::writev(fd, piece, static_cast<int>(std::min<size_t>(left, IOV_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed log write is ignored
    auto done = static_cast<size_t>(n);
    for (; left > 0 && done >= piece->iov_len; --left, ++piece) done -= piece->iov_len;
    if (left > 0) {
      piece->iov_base = static_cast<char*>(piece->iov_base) + done;
      piece->iov_len -= done;
    }
  }
}

// A loop's own lines, written beside the writer's.
void writeAside(std::string_view text) {
  LogTarget& target = logTarget();
  // In the writer's order: its lock, then the descriptor's.
  std::unique_lock<std::mutex> turn(target.writing, std::defer_lock);
  if (!target.kernelKeepsWhole.load(std::memory_order_relaxed)) turn.lock();
  std::shared_lock<std::shared_mutex> swapping(target.swap);
  iovec piece{const_cast<char*>(text.data()), text.size()};
  writePieces(target.fd, &piece, 1);
}
}  // namespace

void LogArg::appendTo(std::string& out) const {
  if (isNumber_)
    appendDecimal(out, number_);
  else
    out.append(text_);
}

std::string formatMessage(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if (verb == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      // The letter is not checked against the operand, which prints by its own type. Once the
      // operands run out, a verb is copied as it stands; surplus operands are ignored.
      if ((verb == 's' || verb == 'd' || verb == 'v') && next != args.end()) {
        next->appendTo(out);
        ++next;
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

namespace {
// "YYYY/MM/DD HH:MM:SS " of this second, made once a second per thread: converting to local
// time takes a lock that all threads share. (The time zone is read once per process anyway.)
// Plain bytes, so a thread may still log while its other thread-locals are being destroyed.
std::string_view prefixNow() {
  thread_local time_t second = -1;
  thread_local char prefix[32];
  thread_local size_t length = 0;
  const time_t now = time(nullptr);
  if (now != second) {
    struct tm local {};
    localtime_r(&now, &local);
    const int n =
        std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    length = n > 0 ? std::min(static_cast<size_t>(n), sizeof prefix - 1) : 0;
    second = now;
  }
  return {prefix, length};
}
}  // namespace

void logLines(std::initializer_list<std::string_view> messages) {
  const std::string_view prefix = prefixNow();
  LogBatch own;
  LogBatch& batch = holding ? *holding : own;
  std::string& text = batch.lines_;
  size_t size = text.size();
  for (auto m : messages) size += prefix.size() + m.size() + 1;
  text.reserve(size);
  for (auto m : messages) {
    text.append(prefix);
    text.append(m);
    if (text.back() != '\n') text.push_back('\n');
  }
  if (!holding || text.size() >= kBatchLimit) batch.flush();
}

void LogBatch::take(LogBatch& other) {
  if (lines_.empty()) {
    lines_.swap(other.lines_);  // each keeps a room for lines to come
  } else {
    lines_.append(other.lines_);
    other.lines_.clear();
  }
}

void LogBatch::flush() {
  if (lines_.empty()) return;
  LogQueue::writeAll(lines_);
  lines_.clear();
}

LogQueue::LogQueue() {
  LogTarget& target = logTarget();
  std::lock_guard<std::mutex> lock(target.registry);
  target.queues.push_back(this);
}

LogQueue::~LogQueue() {
  writeAll({});
  LogTarget& target = logTarget();
  std::lock_guard<std::mutex> lock(target.registry);
  target.queues.erase(std::find(target.queues.begin(), target.queues.end(), this));
}

uint64_t LogQueue::pass(LogBatch& batch) {
  if (batch.empty()) return 0;
  LogTarget& target = logTarget();
  if (!target.writerRuns.load(std::memory_order_acquire)) {
    batch.flush();
    return 0;
  }
  uint64_t mark;
  size_t held;
  {
    std::lock_guard<std::mutex> lock(lock_);
    lines_.append(batch.lines_);
    // Before the writer's state is read: a writer going to wait reads this after saying so.
    mark = queuedBytes_.fetch_add(batch.lines_.size(), std::memory_order_seq_cst) +
           batch.lines_.size();
    held = lines_.size();
  }
  batch.lines_.clear();
  if (held >= kQueueLimit) {
    writeUpTo(mark);
  } else if (target.writerParked.load(std::memory_order_seq_cst) &&
             target.writerParked.exchange(false)) {
    target.writerParked.notify_one();
  }
  return mark;
}

void LogQueue::writeUpTo(uint64_t mark) {
  if (writtenBytes_.load(std::memory_order_acquire) >= mark) return;
  LogTarget& target = logTarget();
  for (;;) {
    std::unique_lock<std::mutex> lock(lock_);
    if (writtenBytes_.load(std::memory_order_relaxed) >= mark) return;
    if (inFlight_) {
      // The writer is writing them now, holding its lock until they are out.
      lock.unlock();
      std::lock_guard<std::mutex> waitForWriter(target.writing);
      continue;
    }
    writing_.swap(lines_);
    takenBytes_ = queuedBytes_.load(std::memory_order_relaxed);
    inFlight_ = true;
    lock.unlock();
    writeAside(writing_);
    writing_.clear();
    lock.lock();
    inFlight_ = false;
    writtenBytes_.store(takenBytes_, std::memory_order_release);
    return;
  }
}

bool LogQueue::writeAll(std::string_view lines) {
  LogTarget& target = logTarget();
  std::lock_guard<std::mutex> writer(target.writing);
  std::lock_guard<std::mutex> registry(target.registry);
  target.pieces.clear();
  target.taken.clear();
  for (LogQueue* q : target.queues) {
    std::lock_guard<std::mutex> lock(q->lock_);
    // A queue whose loop writes it itself now keeps what came since for the next write.
    if (q->inFlight_ || q->lines_.empty()) continue;
    q->writing_.swap(q->lines_);
    q->takenBytes_ = q->queuedBytes_.load(std::memory_order_relaxed);
    q->inFlight_ = true;
    target.taken.push_back(q);
    target.pieces.push_back({q->writing_.data(), q->writing_.size()});
  }
  if (!lines.empty()) target.pieces.push_back({const_cast<char*>(lines.data()), lines.size()});
  const bool any = !target.pieces.empty();
  if (any) {
    std::shared_lock<std::shared_mutex> swapping(target.swap);
    writePieces(target.fd, target.pieces.data(), target.pieces.size());
  }
  for (LogQueue* q : target.taken) {
    std::lock_guard<std::mutex> lock(q->lock_);
    q->writing_.clear();
    q->inFlight_ = false;
    q->writtenBytes_.store(q->takenBytes_, std::memory_order_release);
  }
  return any;
}

bool LogQueue::anyQueued() {
  LogTarget& target = logTarget();
  std::lock_guard<std::mutex> registry(target.registry);
  for (const LogQueue* q : target.queues)
    if (q->queuedBytes_.load(std::memory_order_seq_cst) !=
        q->writtenBytes_.load(std::memory_order_seq_cst))
      return true;
  return false;
}

LogWriterThread::LogWriterThread() {
  LogTarget& target = logTarget();
  target.stopping.store(false);
  target.writerRuns.store(true, std::memory_order_release);
  thread_ = std::thread([&target] {
    while (!target.stopping.load()) {
      if (LogQueue::writeAll({})) {
        std::this_thread::sleep_for(kWriterPause);  // the next lines gather meanwhile
        continue;
      }
      // Nothing came: wait to be woken by the next lines, unless some came after all.
      target.writerParked.store(true, std::memory_order_seq_cst);
      if (LogQueue::anyQueued() || target.stopping.load()) {
        target.writerParked.store(false);
        continue;
      }
      target.writerParked.wait(true);
    }
  });
}

LogWriterThread::~LogWriterThread() {
  LogTarget& target = logTarget();
  target.writerRuns.store(false, std::memory_order_release);
  target.stopping.store(true);
  target.writerParked.store(false);
  target.writerParked.notify_one();
  thread_.join();
  LogQueue::writeAll({});
}

// Ending the hold writes nothing: the batch must outlive it and then be flushed or taken by
// another, or its lines are lost.
HoldLogLines::HoldLogLines(LogBatch& batch) : scope_(holding, &batch) {}

void logLine(std::string_view message) {
  logLines({message});
}

void setLogFd(int fd) {
  LogQueue::writeAll({});  // what came before goes where it was meant to
  LogTarget& target = logTarget();
  std::unique_lock<std::shared_mutex> lock(target.swap);
  target.fd = fd;
  target.kernelKeepsWhole = keptWhole(fd);
}

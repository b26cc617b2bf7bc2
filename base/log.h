// The service log: one line per message on standard error, prefixed with local date and time
// ("2025/03/07 09:05:01 "), written whole: no other thread's bytes can come between a line's
// (a regular file takes each write whole; writes to a pipe or a socket, such as the journal's,
// are made one at a time).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "base/error.h"
#include "base/scoped_pointer.h"

// One operand of a format: a text ("%s", "%v") or an integer ("%d").
class LogArg {
 public:
  LogArg(std::string_view s) : text_(s) {}
  LogArg(const std::string& s) : text_(s) {}
  LogArg(const char* s) : text_(s) {}
  LogArg(const Error& e) : text_(e.text()) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
  LogArg(T n) : number_(static_cast<int64_t>(n)), isNumber_(true) {}

  void appendTo(std::string& out) const;

 private:
  std::string_view text_;
  int64_t number_ = 0;
  bool isNumber_ = false;
};

// Fills "%s", "%d" and "%v" in order; "%%" is a percent sign.
std::string formatMessage(std::string_view format, std::initializer_list<LogArg> args);

// Writes one line; a line feed is added unless the message ends with one.
void logLine(std::string_view message);

// Several messages as consecutive lines, each with its own prefix, in a single write so no
// other thread's line can come between them.
void logLines(std::initializer_list<std::string_view> messages);

template <typename... Args>
void logf(std::string_view format, const Args&... args) {
  logLine(formatMessage(format, {LogArg(args)...}));
}

// Where log lines go (standard error by default); tests point it at a file.
void setLogFd(int fd);

// Whole log lines held back, in order, to be written together in one write.
class LogBatch {
 public:
  bool empty() const { return lines_.empty(); }
  // Moves the lines of `other` behind these.
  void take(LogBatch& other);
  // Writes the lines held, behind the lines queued before them, and empties the batch.
  void flush();

 private:
  friend void logLines(std::initializer_list<std::string_view> messages);
  friend class LogQueue;
  std::string lines_;
};

// An event loop's lines on their way to the log. While a writer thread runs, the loop hands
// its passes' lines to its queue, without a call, and the writer takes them from every queue
// in one write every millisecond or so; otherwise they are written at once. Lines of one queue
// leave in their order, and every line written at once comes after all that was queued before.
// One thread at a time may hand lines to a queue.
class LogQueue {
 public:
  LogQueue();
  ~LogQueue();  // writes what remains
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Takes the batch's lines and empties it. The mark it returns (0: none, the lines are out)
  // is for writeUpTo.
  uint64_t pass(LogBatch& batch);
  // Makes sure the lines of the pass that returned `mark` are written, writing them on the
  // calling thread if the writer has not yet (before a client is told its connection ends).
  void writeUpTo(uint64_t mark);

  // Writes what every queue holds, then `lines`; whether anything was written.
  static bool writeAll(std::string_view lines);

 private:
  static bool anyQueued();
  std::mutex lock_;  // the loop's and a writer's, for a moment each
  std::string lines_;
  std::atomic<uint64_t> queuedBytes_{0};  // ever queued; changed under lock_
  // Taken for a write under way, by the writer or by the loop itself (inFlight_).
  bool inFlight_ = false;
  std::string writing_;
  uint64_t takenBytes_ = 0;
  std::atomic<uint64_t> writtenBytes_{0};
  friend class LogWriterThread;
};

// While it lives, the lines handed to queues are written by a thread of its own, which gathers
// the lines of a busy service's loops into a write every millisecond or so: the loops make no
// call for the log. When it ends, what remains is written. One at a time.
class LogWriterThread {
 public:
  LogWriterThread();
  ~LogWriterThread();
  LogWriterThread(const LogWriterThread&) = delete;
  LogWriterThread& operator=(const LogWriterThread&) = delete;

 private:
  std::thread thread_;
};

// While it lives, the lines its thread writes are held in `batch` instead of being written at
// once (a batch grown past 64 KiB is written at once); when it ends, lines go where they went
// before. The front holds a handler's lines this way, so an event loop hands the lines of one
// pass to the log together, right after that pass's first sends.
class HoldLogLines {
 public:
  explicit HoldLogLines(LogBatch& batch);

 private:
  ScopedPointer<LogBatch> scope_;
};

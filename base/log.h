// The service log: one line per message on standard error, prefixed with local date and time
// ("2025/03/07 09:05:01 "), written whole in one write, which no other thread's bytes can split:
// the kernel keeps a write to a regular file whole, and for a pipe, socket or terminal a lock
// shared by all threads does.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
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
  // Writes the lines held under the shared lock, and empties the batch.
  void flush();

 private:
  friend void logLines(std::initializer_list<std::string_view> messages);
  std::string lines_;
};

// While it lives, the lines its thread writes are held in `batch` instead of being written at
// once (a batch grown past 64 KiB is written at once); when it ends, lines go where they went
// before. The front holds a handler's lines this way, so an event loop writes the lines of one
// pass together, right after that pass's first sends.
class HoldLogLines {
 public:
  explicit HoldLogLines(LogBatch& batch);

 private:
  ScopedPointer<LogBatch> scope_;
};

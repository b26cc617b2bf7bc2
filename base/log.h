// The service log: one line per message on standard error, prefixed with local date and time
// ("2025/03/07 09:05:01 "), written whole in one write under a lock shared by all threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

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

// While set, this thread's lines collect in `batch` (whole lines, in order) instead of being
// written at once; the owner writes them with flushLogBatch. An event loop gathers the lines of
// one pass this way, so they cost one write. nullptr: lines are written at once again.
void collectLogLines(std::string* batch);
// Writes the collected lines in one write under the shared lock, and empties `batch`.
void flushLogBatch(std::string& batch);
// Writes what this thread has collected so far, if it collects.
void flushCollectedLogLines();

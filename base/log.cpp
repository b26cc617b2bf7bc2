/*
 * Formats messages, prefixes them with local time and writes them to one shared descriptor.
 * logLines() appends to the batch its thread is holding, or to a local one that it flushes before
 * returning. The mutex covers only the writing and the change of descriptor, so a batch itself
 * must not be used by two threads at once.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/calendar_names.h"
#include "base/decimal.h"

namespace {
std::mutex logMutex;
std::atomic<int> logFd{2};
thread_local LogBatch* holding = nullptr;  // see HoldLogLines
// A batch this large is written at once rather than grown further.
constexpr size_t kBatchLimit = 65536;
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
void appendPrefix(std::string& line, const struct tm& local) {
  appendDecimal(line, local.tm_year + 1900, 4);
  line.push_back('/');
  appendDecimal(line, local.tm_mon + 1, 2);
  line.push_back('/');
  appendDecimal(line, local.tm_mday, 2);
  line.push_back(' ');
  appendTimeOfDay(line, local);
  line.push_back(' ');
}

void writeWhole(std::string_view text) {
  std::lock_guard<std::mutex> lock(logMutex);
  const char* p = text.data();
  size_t left = text.size();
  // write() may take only part of the text, so the loop goes on from there, still under the lock
  // to keep other threads' lines out.
  while (left > 0) {
    ssize_t n = ::write(logFd.load(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed log write is ignored
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void logLines(std::initializer_list<std::string_view> messages) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  LogBatch own;
  LogBatch& batch = holding ? *holding : own;
  std::string& text = batch.lines_;
  size_t size = text.size();
  // 21 is the 20 bytes of the prefix plus a line feed.
  for (auto m : messages) size += m.size() + 21;
  text.reserve(size);
  for (auto m : messages) {
    appendPrefix(text, local);
    text.append(m);
    // The prefix was just appended, so back() is valid even for an empty message.
    if (text.back() != '\n') text.push_back('\n');
  }
  // Without a hold the batch is local and must be written before it goes out of scope.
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
  writeWhole(lines_);
  lines_.clear();
}

// Ending the hold writes nothing: the batch must outlive it and then be flushed or taken by
// another, or its lines are lost.
HoldLogLines::HoldLogLines(LogBatch& batch) : scope_(holding, &batch) {}

void logLine(std::string_view message) {
  logLines({message});
}

void setLogFd(int fd) {
  // Under the lock, so a writer is done with the old descriptor before the caller closes it.
  std::lock_guard<std::mutex> lock(logMutex);
  logFd.store(fd);
}

#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "base/decimal.h"

namespace {
// Whether the kernel keeps each write to `fd` whole beside other threads' writes: it does for
// a regular file, where writes to one open file never overlap. A pipe or a socket (the journal)
// may take a large write in pieces, between which another thread's bytes could land.
bool keptWhole(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Where lines go. Writers share `swap`, which setLogFd takes alone, so no write is under way on a
// descriptor the caller closes after the change. `whole` keeps one batch's bytes together where
// the kernel does not: taken by every loop for every pass, it would make the loops of a busy
// service take turns at the log.
struct LogTarget {
  std::shared_mutex swap;
  std::mutex whole;
  int fd = 2;
  bool kernelKeepsWhole = keptWhole(2);
};
LogTarget& logTarget() {
  static auto* target = new LogTarget();  // never destroyed: threads may log while exiting
  return *target;
}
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
void writeWhole(std::string_view text) {
  LogTarget& target = logTarget();
  std::shared_lock<std::shared_mutex> swapping(target.swap);
  std::unique_lock<std::mutex> whole(target.whole, std::defer_lock);
  if (!target.kernelKeepsWhole) whole.lock();
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(target.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed log write is ignored
    p += n;
    left -= static_cast<size_t>(n);
  }
}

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
  writeWhole(lines_);
  lines_.clear();
}

HoldLogLines::HoldLogLines(LogBatch& batch) : scope_(holding, &batch) {}

void logLine(std::string_view message) {
  logLines({message});
}

void setLogFd(int fd) {
  LogTarget& target = logTarget();
  std::unique_lock<std::shared_mutex> lock(target.swap);
  target.fd = fd;
  target.kernelKeepsWhole = keptWhole(fd);
}

// The log line form and message formatting.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.h"

namespace {

TEST(Log, FormatsOperands) {
  EXPECT_EQ(formatMessage("a %s b %d c %v d %% e", {"x", -42, Error("broken")}),
            "a x b -42 c broken d % e");
  EXPECT_EQ(formatMessage("Found OS: %s", {"F\xff o"}), "Found OS: F\xff o");
  EXPECT_EQ(formatMessage("%s", {}), "%s");  // a missing operand leaves the verb as it is
}

// The log prefix as strftime writes the local time of `t`.
std::string localPrefix(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return text;
}

TEST(Log, OneLinePerMessageWithLocalTimePrefix) {
  // Half an hour off any whole-hour zone, so a prefix in UTC or off by an hour shows.
  setenv("TZ", "LOG-05:30", 1);
  tzset();
  LogCapture log;
  const time_t before = time(nullptr);
  // On a thread of its own: a thread keeps the prefix of its last second, which an earlier test
  // in this process may have written in another zone.
  std::thread([] {
    logLine("first");
    logLine("second\n");  // no second line feed
    logLines({"third", "  fourth"});
  }).join();
  const time_t after = time(nullptr);
  std::string text = log.text();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");
  EXPECT_EQ(std::regex_replace(text, line, "L"), "LLLL") << text;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"first", "second", "third", "  fourth"}));
  // Every prefix is the local time of a second between the readings before and after.
  std::vector<std::string> moments;
  for (time_t t = before; t <= after; ++t) moments.push_back(localPrefix(t));
  std::istringstream lines(text);
  for (std::string written; std::getline(lines, written);) {
    const std::string prefix = written.substr(0, 20);
    EXPECT_TRUE(std::find(moments.begin(), moments.end(), prefix) != moments.end())
        << "prefix \"" << prefix << "\", local time \"" << moments.front() << "\"";
  }
}

TEST(HoldLogLines, HoldsUntilFlushedAndRestoresWhereLinesGo) {
  LogCapture log;
  LogBatch outer;
  LogBatch inner;
  {
    HoldLogLines holdOuter(outer);
    logLine("a");
    {
      HoldLogLines holdInner(inner);
      logLines({"b", "c"});
    }
    logLine("d");  // the outer scope holds again
    EXPECT_TRUE(log.lines().empty());
    inner.flush();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(inner.empty());
  }
  logLine("e");  // no scope: written at once, ahead of what is still held
  LogBatch pass;
  pass.take(outer);
  EXPECT_TRUE(outer.empty());
  pass.flush();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"b", "c", "e", "a", "d"}));
}

TEST(HoldLogLines, ALargeBatchIsWrittenAtOnce) {
  LogCapture log;
  LogBatch batch;
  HoldLogLines hold(batch);
  const std::string message(1000, 'x');
  size_t written = 0;
  for (int i = 0; i < 100 && written == 0; ++i) {
    logLine(message);
    written = log.lines().size();
  }
  // Once past 64 KiB of lines, all held so far goes out together.
  EXPECT_EQ(written, 65u);
  EXPECT_TRUE(batch.empty());
}

// Threads that write large batches at once, into a regular file and into a pipe (where the
// kernel may take a write of more than 4 KiB in pieces): every line arrives whole.
TEST(Log, BatchesOfManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kBatches = 200;
  auto writeFromThreads = [] {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        const std::string line(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kBatches; ++i) logLines({line, line, line});
      });
    }
    for (std::thread& w : writers) w.join();
  };
  auto wholeLines = [](const std::string& text) {
    std::istringstream lines(text);
    int whole = 0;
    for (std::string line; std::getline(lines, line);) {
      const std::string body = line.substr(std::min<size_t>(20, line.size()));
      if (body.size() != 3000 || body.find_first_not_of(body[0]) != std::string::npos) return -1;
      ++whole;
    }
    return whole;
  };
  {
    LogCapture file;
    writeFromThreads();
    EXPECT_EQ(wholeLines(file.text()), kThreads * kBatches * 3);
  }
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string piped;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) piped.append(buf, n);
  });
  setLogFd(ends[1]);
  writeFromThreads();
  setLogFd(2);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(wholeLines(piped), kThreads * kBatches * 3);
}

TEST(ErrnoText, LowerCaseDescriptionOrNumber) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(errnoText(EIO), "input/output error");
  EXPECT_EQ(errnoText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(errnoText(4095), "errno 4095");
  EXPECT_EQ(pathError("open", "/x", ENOTDIR).text(), "open /x: not a directory");
}

}  // namespace

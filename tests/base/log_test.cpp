// The log line form, message formatting, and the writer thread.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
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

// Threads that write large batches, into a regular file and into a pipe (where the kernel may
// take a write of more than 4 KiB in pieces), at once and through queues that a writer thread
// takes from (some made sure of at once, as a loop does before a connection ends): every line
// arrives whole.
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
    LogWriterThread writer;
    writers.clear();
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        const std::string line(3000, static_cast<char>('a' + t));
        LogQueue queue;
        LogBatch batch;
        for (int i = 0; i < kBatches; ++i) {
          {
            HoldLogLines hold(batch);
            logLines({line, line, line});
          }
          const uint64_t mark = queue.pass(batch);
          if (i % 3 == 0) queue.writeUpTo(mark);
        }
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
    EXPECT_EQ(wholeLines(file.text()), 2 * kThreads * kBatches * 3);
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
  EXPECT_EQ(wholeLines(piped), 2 * kThreads * kBatches * 3);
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

// Lines handed to the writer thread from many queues: all come out whole, each queue's in its
// order; a mark makes sure of a queue's lines at once; a line written at once comes after the
// lines handed over before it; and what remains when the writer ends is written.
TEST(LogWriterThread, HandedLinesComeOutInOrderAndAMarkMakesSureOfThem) {
  LogCapture log;
  LogQueue queue;
  LogBatch batch;
  {
    HoldLogLines hold(batch);
    logLine("before the writer");
  }
  EXPECT_EQ(queue.pass(batch), 0u);  // no writer thread: written at once
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"before the writer"}));

  constexpr int kThreads = 4, kPasses = 300;
  std::vector<std::string> missing;
  std::mutex missingLock;
  {
    LogWriterThread writer;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        LogQueue loopQueue;
        LogBatch lines;
        uint64_t mark = 0;
        for (int i = 0; i < kPasses; ++i) {
          {
            HoldLogLines hold(lines);
            logLines({"t" + std::to_string(t) + " " + std::to_string(i)});
          }
          mark = loopQueue.pass(lines);
          if (i % 50 != 49) continue;
          loopQueue.writeUpTo(mark);
          const std::vector<std::string> now = log.lines();
          const std::string last = "t" + std::to_string(t) + " " + std::to_string(i);
          if (std::find(now.begin(), now.end(), last) == now.end()) {
            std::lock_guard<std::mutex> lock(missingLock);
            missing.push_back(last);
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    {
      HoldLogLines hold(batch);
      logLine("handed last");
    }
    queue.pass(batch);
    logLine("written at once");
    const std::vector<std::string> now = log.lines();
    ASSERT_GE(now.size(), 2u);
    EXPECT_EQ(now[now.size() - 2], "handed last");
    EXPECT_EQ(now.back(), "written at once");
    {
      HoldLogLines hold(batch);
      logLine("left to the end");
    }
    queue.pass(batch);
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u + kThreads * kPasses + 3);
  EXPECT_EQ(lines.back(), "left to the end");
  std::vector<int> next(kThreads, 0);
  for (size_t i = 1; i < lines.size() - 3; ++i) {
    const int t = lines[i][1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << lines[i];
    EXPECT_EQ(lines[i], "t" + std::to_string(t) + " " + std::to_string(next[t]++));
  }
}

// A mark whose lines the writer thread is writing right now, into a log that takes them slowly
// (a pipe nobody reads yet), waits until they are out.
TEST(LogWriterThread, AMarkWaitsForTheWriteUnderWay) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
  setLogFd(ends[1]);
  {
    LogWriterThread writer;
    LogQueue queue;
    LogBatch batch;
    {
      HoldLogLines hold(batch);
      for (int i = 0; i < 16; ++i) logLine(std::string(1000, 'a' + i));
    }
    const uint64_t mark = queue.pass(batch);
    // The writer is under way once the pipe is full.
    for (int queued = 0; queued < 4096;) {
      ASSERT_EQ(::ioctl(ends[0], FIONREAD, &queued), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> sure{false};
    std::thread waiter([&] {
      queue.writeUpTo(mark);
      sure = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sure.load());
    std::string piped;
    char buf[4096];
    while (piped.size() < 16 * 1021) {
      const ssize_t n = ::read(ends[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      piped.append(buf, static_cast<size_t>(n));
    }
    waiter.join();
    EXPECT_TRUE(sure.load());
    EXPECT_EQ(piped.size(), 16u * 1021);  // prefix, message and line feed, nothing more
  }
  setLogFd(2);
  ::close(ends[1]);
  ::close(ends[0]);
}

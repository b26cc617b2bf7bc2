// The send queue as the one reader of an answer's files: small pieces read at once into its
// bytes, ranges kept open on a copy of the descriptor, or read a piece at a time when no copy
// can be made.
#include "http/front/send_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/descriptor.h"
#include "support/temp_tree.h"

namespace {

// A file of known bytes, open, and a connected pair of sockets to send it over.
class SendQueueFiles : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 200000; ++i) content_.push_back(static_cast<char>('a' + i % 26));
    file_ = Descriptor(::open(tree_.file("f", content_).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file_);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    out_ = Descriptor(pair[0]);
    in_ = Descriptor(pair[1]);
  }

  // Sends everything queued (the socket takes small answers whole) and reads it back.
  std::string sendAll(SendQueue& q) {
    EXPECT_EQ(q.sendTo(out_.get()), SendQueue::Outcome::Done);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(in_.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
      got.append(buf, static_cast<size_t>(n));
    return got;
  }

  TempTree tree_;
  std::string content_;
  Descriptor file_;
  Descriptor out_;
  Descriptor in_;
};

TEST_F(SendQueueFiles, SmallPiecesAreReadAtOnceAndLeaveWithTheHead) {
  SendQueue q;
  q.append("body:");
  EXPECT_EQ(q.appendFileBytes(file_.get(), 2, 5), 5u);
  EXPECT_EQ(q.appendFileBytes(file_.get(), 26, 3), 3u);
  q.prepend("head|");
  EXPECT_EQ(q.bytesWaiting(), 18u);  // read bytes count as copied ones
  EXPECT_EQ(sendAll(q), "head|body:cdefgabc");
  EXPECT_EQ(q.bytesWaiting(), 0u);
}

TEST_F(SendQueueFiles, AFileShorterThanThePieceYieldsWhatItHas) {
  SendQueue q;
  EXPECT_EQ(q.appendFileBytes(file_.get(), 199998, 10), 2u);
  EXPECT_EQ(q.appendFileBytes(file_.get(), 200000, 10), 0u);
  EXPECT_EQ(sendAll(q), content_.substr(199998));
  // Nothing at all read leaves no piece behind: the queue is empty and sending ends.
  SendQueue none;
  EXPECT_EQ(none.appendFileBytes(file_.get(), 300000, 10), 0u);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.sendTo(out_.get()), SendQueue::Outcome::Done);
}

TEST_F(SendQueueFiles, RangesOfOneFileShareOneCopyThatOutlivesTheCallersDescriptor) {
  const auto openCount = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  SendQueue q;
  const auto before = openCount();
  EXPECT_EQ(q.takeFileRange(file_.get(), 0, 10), 10);
  EXPECT_EQ(q.takeFileRange(file_.get(), 100, 5), 5);
  EXPECT_EQ(openCount(), before + 1);
  EXPECT_EQ(q.bytesWaiting(), 0u);  // sent from the file, not held as bytes
  file_.reset();
  EXPECT_EQ(sendAll(q), content_.substr(0, 10) + content_.substr(100, 5));
}

// Each turn a download sends one slice, however much its socket would take, alone or among a
// rack's downloads, so the loop's other connections wait for a slice of each; the bytes arrive
// whole and in order.
TEST_F(SendQueueFiles, EveryTurnSendsOneSliceAloneOrAmongMany) {
  constexpr uint64_t kSlice = 256 * 1024;
  std::string big;
  for (uint64_t i = 0; i < 2 * kSlice + 1000; ++i) big.push_back(static_cast<char>('A' + i % 23));
  const Descriptor bigFile(::open(tree_.file("big", big).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(bigFile);
  const int room = 4 << 20;  // as much as the system allows: more than a slice
  ASSERT_EQ(::setsockopt(out_.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
  ASSERT_EQ(::fcntl(out_.get(), F_SETFL, O_NONBLOCK), 0);

  // Turns until the whole file has gone, the socket drained after each: the most one sent.
  const auto sendInTurns = [&](SendQueue& q) {
    EXPECT_EQ(q.takeFileRange(bigFile.get(), 0, static_cast<int64_t>(big.size())),
              static_cast<int64_t>(big.size()));
    std::string got;
    uint64_t most = 0;
    int turns = 0;
    for (SendQueue::Outcome o = SendQueue::Outcome::TurnUsed; o != SendQueue::Outcome::Done;) {
      const uint64_t before = q.fileBytesSent();
      o = q.sendTo(out_.get());
      EXPECT_TRUE(o == SendQueue::Outcome::TurnUsed || o == SendQueue::Outcome::Done);
      most = std::max(most, q.fileBytesSent() - before);
      if (++turns == 100) break;
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(in_.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(turns, 3);
    EXPECT_EQ(got, big);
    return most;
  };
  {
    SendQueue alone;
    EXPECT_EQ(sendInTurns(alone), kSlice);
  }
  std::vector<std::unique_ptr<SendQueue>> rack;
  for (int i = 0; i < 40; ++i) {
    rack.push_back(std::make_unique<SendQueue>());
    rack.back()->takeFileRange(file_.get(), 0, 10);
  }
  SendQueue among;
  EXPECT_EQ(sendInTurns(among), kSlice);
}

// In a child whose every descriptor is taken: the range is read a piece at a time instead.
TEST_F(SendQueueFiles, OutOfDescriptorsARangeIsTakenAPieceAtATime) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 0;  // no new descriptor, whatever number is free
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
    SendQueue q;
    const int64_t first = q.takeFileRange(file_.get(), 10, 100000);
    const int64_t second = q.takeFileRange(file_.get(), 10 + first, 100000 - first);
    const bool piecewise = first == 65536 && second == 100000 - 65536;
    const bool held = q.bytesWaiting() == 100000;
    ::_exit(piecewise && held ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

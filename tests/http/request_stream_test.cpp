// What a connection does with the bytes it receives between and within requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/protocol/request_reader.h"

namespace {
// The reader's verdict in the words of the steps a connection takes.
enum class Action { NeedBytes, Serve, Refuse, Close };
struct Step {
  Action action;
  size_t consumed;
};
// The switch has no default, so the NeedBytes case breaks out to the return at the end. The
// failure and the early answer's fate are dropped here, so a test that checks those must keep the
// HeadRead itself.
Step stepOf(const HeadRead& head) {
  switch (head.kind) {
    case HeadRead::Kind::Request:
      return {Action::Serve, head.consumed};
    case HeadRead::Kind::EarlyAnswer:
      return {Action::Refuse, head.consumed};
    case HeadRead::Kind::Close:
      return {Action::Close, head.consumed};
    case HeadRead::Kind::NeedBytes:
      break;
  }
  return {Action::NeedBytes, head.consumed};
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
// The zero length means no body bytes lie between this head and whatever a case sends after it.
const std::string kPost = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

// Feeds `in` after answering `before` (empty: a fresh connection); the step and what is left.
struct Case {
  const char* name;
  std::string before;  // a request answered first on the same connection
  std::string in;
  bool inputEnded;
  bool readError;
  Action action;
  size_t consumed;
};

// The count returned covers `in` alone, because the first request is read from its own buffer.
Step stepAfter(RequestReader& stream, const Case& c) {
  if (!c.before.empty()) {
    Step first = stepOf(stream.read(c.before, false, false));
    EXPECT_EQ(first.action, Action::Serve) << c.name;
    // This has to follow the first read, since request() then holds the request just answered.
    // True lets the next read skip stray line ends.
    stream.expectNext(stream.request().method == "POST");
  }
  return stepOf(stream.read(c.in, c.inputEnded, c.readError));
}
}  // namespace

TEST(RequestStream, StepsByWhatHasArrived) {
  // kGet is 28 bytes, so two skipped line-end bytes give 30 consumed and four give 32. With five,
  // the last one still stands before "GET" and the read is refused. An end of input within a first
  // head is refused, but with a read error it is a plain close.
  const std::vector<Case> cases = {
      {"whole head", "", kGet, false, false, Action::Serve, kGet.size()},
      {"head with the next one behind it", "", kGet + "GET", false, false, Action::Serve,
       kGet.size()},
      {"half a head", "", kGet.substr(0, 10), false, false, Action::NeedBytes, 0},
      {"closed before a byte", "", "", true, false, Action::Close, 0},
      {"closed within a head", "", "GET /a", true, false, Action::Refuse, 0},
      {"reset within a head", "", "GET /a", true, true, Action::Close, 0},
      {"malformed line", "", "GET\r\n\r\n", false, false, Action::Refuse, 0},
      // A kept connection waits for four bytes before it reads on.
      {"three bytes after an answer", kGet, "GET", false, false, Action::NeedBytes, 0},
      {"three bytes, then the close", kGet, "GET", true, false, Action::Close, 0},
      {"four bytes after an answer", kGet, "GET ", false, false, Action::NeedBytes, 0},
      // After a POST, up to four stray line-end bytes are skipped; never after a GET.
      {"line ends after a POST", kPost, "\r\n" + kGet, false, false, Action::Serve,
       2 + kGet.size()},
      {"four line ends after a POST", kPost, "\r\n\r\n" + kGet, false, false, Action::Serve,
       4 + kGet.size()},
      {"five line ends after a POST", kPost, "\r\n\r\n\n" + kGet, false, false, Action::Refuse, 4},
      {"line end after a GET", kGet, "\r\n" + kGet, false, false, Action::Refuse, 0},
  };
  for (const Case& c : cases) {
    // A reader keeps state from one read to the next, so each case needs its own.
    RequestReader stream;
    Step step = stepAfter(stream, c);
    EXPECT_EQ(step.action, c.action) << c.name;
    // For a refusal only the action is compared; the count in those rows is not checked.
    if (step.action != Action::Refuse) {
      EXPECT_EQ(step.consumed, c.consumed) << c.name;
    }
  }
}

TEST(RequestStream, OnlyAnOversizedHeadIsRefusedSlowly) {
  RequestReader big;
  // The request line adds 16 bytes to a header already as long as the limit, and no blank line
  // ends the head, so size alone decides the refusal.
  std::string head = "GET / HTTP/1.1\r\n" + std::string(kHeaderReadLimit, 'a');
  const HeadRead bigRead = big.read(head, false, false);
  ASSERT_EQ(stepOf(bigRead).action, Action::Refuse);
  EXPECT_EQ(bigRead.failure, ReadFailure::HeaderTooLarge);
  EXPECT_EQ(bigRead.early.fate, Fate::HalfCloseThenClose);

  RequestReader malformed;
  const HeadRead malformedRead = malformed.read("GET\r\n\r\n", false, false);
  ASSERT_EQ(stepOf(malformedRead).action, Action::Refuse);
  EXPECT_EQ(malformedRead.early.fate, Fate::Close);
}

// A fresh reader is idle, five bytes of a head end that, and expectNext restores it once the
// request is served.
TEST(RequestStream, HeadGrowsAcrossCallsAndIdleOnlyBetweenRequests) {
  RequestReader stream;
  EXPECT_TRUE(stream.idle());
  EXPECT_EQ(stepOf(stream.read(kGet.substr(0, 5), false, false)).action, Action::NeedBytes);
  EXPECT_FALSE(stream.idle());
  // The whole head is passed again, not just the new bytes: a NeedBytes step consumed nothing, so
  // the caller keeps what it had and offers the longer buffer.
  Step step = stepOf(stream.read(kGet, false, false));
  ASSERT_EQ(step.action, Action::Serve);
  EXPECT_EQ(stream.request().sentPath, "/a");
  stream.expectNext(false);
  EXPECT_TRUE(stream.idle());
}

// The framing of an answer and the fate of its connection, as one decision over facts.
#include "http/protocol/answer_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Facts start as a GET over HTTP/1.1 whose handler returned a 6-byte body it did not measure.
AnswerFacts get11() {
  // The handler has finished with 6 bytes buffered, so the length is known before the head goes
  // out. The other facts keep their defaults, which the first row shows to mean a kept connection
  // with no Connection field.
  AnswerFacts f;
  f.handlerDone = true;
  f.buffered = 6;
  return f;
}
// Changes a copy, so it can wrap get11() or be changed further inside with().
AnswerFacts http10(AnswerFacts f) {
  f.http11 = false;
  return f;
}

// The input facts, then the expected plan field by field. A length of -1 means the plan has none,
// and an empty connection means the front adds no Connection field.
struct PlanCase {
  const char* what;
  AnswerFacts facts;
  bool drainFirst;
  Framing framing;
  int64_t length;
  bool frontSetsLength;
  std::string connection;
  bool dropHandlerConnection;
  Fate fate;
};

TEST(PlanAnswer, Table) {
  // Works on a copy, so each row starts from fresh facts and no change leaks into the next.
  auto with = [](AnswerFacts f, auto change) {
    change(f);
    return f;
  };
  const PlanCase cases[] = {
      {"small body gets its length", get11(), false, Framing::Length, 6, true, "", false,
       Fate::Keep},
      {"empty body gets length 0", with(get11(), [](AnswerFacts& f) { f.buffered = 0; }), false,
       Framing::Length, 0, true, "", false, Fate::Keep},
      {"HEAD without a written body has no length",
       with(get11(),
            [](AnswerFacts& f) {
              f.head = true;
              // With nothing buffered for a HEAD, the front can't tell an empty body from one the
              // handler skipped, so it claims no length rather than 0. The next row keeps 6
              // buffered bytes and announces 6, still with no body framing.
              f.buffered = 0;
            }),
       false, Framing::None, -1, false, "", false, Fate::Keep},
      {"HEAD with a written body carries its length",
       with(get11(), [](AnswerFacts& f) { f.head = true; }), false, Framing::None, 6, true, "",
       false, Fate::Keep},
      {"overflowing body is chunked", with(get11(), [](AnswerFacts& f) { f.handlerDone = false; }),
       false, Framing::Chunked, -1, false, "", false, Fate::Keep},
      {"handler's own length is kept",
       with(get11(),
            [](AnswerFacts& f) {
              // An unfinished handler would normally lead to chunked framing, as in the row above.
              // Its own length of 100 makes the framing Length instead, and frontSetsLength stays
              // false so that the field is not written twice.
              f.handlerDone = false;
              f.handlerLengthField = true;
              f.handlerLength = 100;
            }),
       false, Framing::Length, 100, false, "", false, Fate::Keep},
      {"304 has no body", with(get11(), [](AnswerFacts& f) { f.status = 304; }), false,
       Framing::None, -1, false, "", false, Fate::Keep},
      {"HTTP/1.1 asking to close", with(get11(), [](AnswerFacts& f) { f.closeAsked = true; }),
       false, Framing::Length, 6, true, "close", true, Fate::Close},
      {"HTTP/1.0 closes without a word", http10(get11()), false, Framing::Length, 6, true, "", true,
       Fate::Close},
      {"HTTP/1.0 keep-alive is promised",
       with(http10(get11()), [](AnswerFacts& f) { f.keepAliveAsked = true; }), false,
       Framing::Length, 6, true, "keep-alive", false, Fate::Keep},
      {"HTTP/1.0 keep-alive with a Connection field of the handler",
       with(http10(get11()),
            [](AnswerFacts& f) {
              f.keepAliveAsked = true;
              // The handler's own Connection field is left in place, so the plan adds no
              // keep-alive of its own beside it. The connection is kept all the same.
              f.handlerConnection = true;
            }),
       false, Framing::Length, 6, true, "", false, Fate::Keep},
      {"HTTP/1.0 body of unknown length runs until close",
       with(http10(get11()),
            [](AnswerFacts& f) {
              f.keepAliveAsked = true;
              // HTTP/1.0 has no chunked coding, so with the length unknown just the end of the
              // connection can mark the end of the body. That overrides the client's wish to keep
              // it alive.
              f.handlerDone = false;
            }),
       false, Framing::UntilClose, -1, false, "", true, Fate::Close},
      {"handler's Connection: close",
       with(get11(),
            [](AnswerFacts& f) {
              // The handler's field already tells the client about the close, so the plan neither
              // adds one nor drops it, yet the fate still becomes Close.
              f.handlerConnection = f.handlerConnectionClose = f.handlerCloseToken = true;
            }),
       false, Framing::Length, 6, true, "", false, Fate::Close},
      {"unread body is drained first",
       with(get11(), [](AnswerFacts& f) { f.body = UnreadBody::Unread; }), true, Framing::None, -1,
       false, "", false, Fate::Keep},
      {"drained body keeps the connection",
       with(get11(), [](AnswerFacts& f) { f.body = UnreadBody::None; }), false, Framing::Length, 6,
       true, "", false, Fate::Keep},
      {"too large a body: close after a half-close",
       with(get11(), [](AnswerFacts& f) { f.body = UnreadBody::TooLarge; }), false, Framing::Length,
       6, true, "close", true, Fate::HalfCloseThenClose},
      {"too large a body on HTTP/1.0 keep-alive says close",
       with(http10(get11()),
            [](AnswerFacts& f) {
              // The client asked for keep-alive and won't get it, so the answer says close
              // outright. A plain HTTP/1.0 request gets no such word, because closing is what it
              // expects.
              f.keepAliveAsked = true;
              f.body = UnreadBody::TooLarge;
            }),
       false, Framing::Length, 6, true, "close", true, Fate::HalfCloseThenClose},
      {"broken body closes", with(get11(), [](AnswerFacts& f) { f.body = UnreadBody::Broken; }),
       false, Framing::Length, 6, true, "close", true, Fate::Close},
      {"closing answer does not drain",
       with(get11(),
            [](AnswerFacts& f) {
              // Draining serves to reach the next request on the connection. This one closes, so
              // the unread body is not waited for.
              f.closeAsked = true;
              f.body = UnreadBody::Unread;
            }),
       false, Framing::Length, 6, true, "close", true, Fate::Close},
      {"100-continue body unread: close, no drain",
       with(get11(),
            [](AnswerFacts& f) {
              // A client that sent this expectation may still be holding its body back, so a drain
              // could wait for bytes that never come.
              f.expectContinue = true;
              f.body = UnreadBody::Unread;
            }),
       false, Framing::Length, 6, true, "close", true, Fate::Close},
      {"framed two ways (HTTP/1.1): close",
       with(get11(),
            [](AnswerFacts& f) {
              // When the framing is ambiguous, the end of the body is uncertain, and so is the
              // start of the next request. The connection can't be reused, and the unread body is
              // not drained.
              f.ambiguousFraming = true;
              f.body = UnreadBody::Unread;
            }),
       false, Framing::Length, 6, true, "close", true, Fate::Close},
      {"Transfer-Encoding on HTTP/1.0 keep-alive: no promise, close",
       with(http10(get11()),
            [](AnswerFacts& f) {
              f.keepAliveAsked = true;
              // The keep-alive that was asked for is not promised, and the handler's Connection
              // field would be dropped too. The answer carries no Connection field and the
              // connection closes.
              f.ambiguousFraming = true;
            }),
       false, Framing::Length, 6, true, "", true, Fate::Close},
      {"front's own answer asking a slow close",
       with(get11(),
            [](AnswerFacts& f) {
              f.handlerConnection = f.handlerConnectionClose = f.handlerCloseToken = true;
              // The same facts without this one give a plain Close in the handler's "Connection:
              // close" row. This one turns it into a half-close first.
              f.closeSlowlyAsked = true;
            }),
       false, Framing::Length, 6, true, "", false, Fate::HalfCloseThenClose},
  };
  for (const PlanCase& c : cases) {
    AnswerPlan p = planAnswer(c.facts);
    EXPECT_EQ(p.drainFirst, c.drainFirst) << c.what;
    // A plan that asks for a drain decides nothing else yet, so the remaining columns of such a
    // row are fillers. The "drained body" row shows the plan once the body is gone: length 6,
    // connection kept.
    if (p.drainFirst) continue;
    EXPECT_EQ(p.framing, c.framing) << c.what;
    EXPECT_EQ(p.length, c.length) << c.what;
    EXPECT_EQ(p.frontSetsLength, c.frontSetsLength) << c.what;
    EXPECT_EQ(std::string(p.connection), c.connection) << c.what;
    EXPECT_EQ(p.dropHandlerConnection, c.dropHandlerConnection) << c.what;
    EXPECT_EQ(p.fate, c.fate) << c.what;
  }
}

// The plan's fate is set before the answer is written, and this checks what the writing can
// change. Starting from Keep, any one of the three troubles is enough to close.
TEST(ConnectionFate, WhatHappenedWhileWriting) {
  AnswerPlan keep;
  keep.fate = Fate::Keep;
  EXPECT_EQ(connectionFate(keep, true, false, false), Fate::Keep);
  EXPECT_EQ(connectionFate(keep, false, false, false), Fate::Close);  // body short of its length
  EXPECT_EQ(connectionFate(keep, true, true, false), Fate::Close);    // a write failed
  EXPECT_EQ(connectionFate(keep, true, false, true), Fate::Close);    // body left unread
  AnswerPlan slow;
  slow.fate = Fate::HalfCloseThenClose;
  // When nothing went wrong, the planned half-close comes through unchanged and is not shortened
  // to Close.
  EXPECT_EQ(connectionFate(slow, true, false, false), Fate::HalfCloseThenClose);
}

}  // namespace

// The connection machine: its table walked along the paths a connection takes, the table's own
// shape, and the facts that choose between events.
#include "http/protocol/connection_machine.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http/protocol/request_body.h"
#include "http/protocol/request_reader.h"

namespace {
using S = ConnState;
using E = ConnEvent;
using A = ConnAction;

// One walk through the table from a new machine. The steps may stop in the middle of an exchange,
// so the end state is often one that still has work to do.
struct Path {
  const char* name;
  std::vector<std::pair<E, A>> steps;  // each event and the action it must give
  S end;
};

// The machine does no input or output itself. It is told an event, moves to a new state and
// returns the action to carry out, whose result comes back as the next event. That lets whole
// connections be played here without a socket.
TEST(ConnectionMachine, PathsThroughTheTable) {
  // Wait and Yield both give up the turn, so wherever a path goes on after one of them, the next
  // event is Turn. What Turn then gives depends on the state: a blocked send resumes with Send, a
  // half-read body with DropBody or KeepBody, and an answer in progress with FinishHead. Done is
  // shared in the same way: after RunHandler it leads to FinishHead, after QueueInterim to Send,
  // and after StartDrainAfter to Yield.
  const std::vector<Path> paths = {
      {"kept request, nothing behind it",
       {{E::Turn, A::ReadHead},
        {E::Request, A::RunHandler},
        {E::Done, A::FinishHead},
        {E::HeadReady, A::Send},
        {E::Sent, A::EndAnswer},
        {E::Keep, A::KeepConnection},
        {E::NothingWaiting, A::Idle}},
       S::Head},
      {"pipelined request waits for the next turn",
       {{E::Turn, A::ReadHead},
        {E::Request, A::RunHandler},
        {E::Done, A::FinishHead},
        {E::HeadReady, A::Send},
        {E::Sent, A::EndAnswer},
        {E::Keep, A::KeepConnection},
        {E::BytesWaiting, A::Yield},
        {E::Turn, A::ReadHead}},
       S::Head},
      {"half a head, then the rest",
       {{E::Turn, A::ReadHead}, {E::HeadIncomplete, A::Wait}, {E::Turn, A::ReadHead}},
       S::Head},
      {"nothing yet between requests", {{E::Turn, A::ReadHead}, {E::NothingYet, A::Idle}}, S::Head},
      {"client gone between requests",
       {{E::Turn, A::ReadHead}, {E::InputEnded, A::Close}},
       S::Closed},
      {"early answer that closes",
       {{E::Turn, A::ReadHead},
        {E::EarlyAnswer, A::AnswerEarly},
        {E::Done, A::FinishHead},
        {E::HeadReady, A::Send},
        {E::Sent, A::EndAnswer},
        {E::Close, A::Close}},
       S::Closed},
      {"head too large: half-close and pause",
       {{E::Turn, A::ReadHead},
        {E::EarlyAnswer, A::AnswerEarly},
        {E::Done, A::FinishHead},
        {E::HeadReady, A::Send},
        {E::Sent, A::EndAnswer},
        {E::HalfClose, A::Pause},
        {E::Turn, A::DropArrived}},
       S::Pausing},
      {"unmet expectation",
       {{E::Turn, A::ReadHead}, {E::ExpectationUnmet, A::RefuseExpectation}},
       S::Answering},
      {"asterisk for GET",
       {{E::Turn, A::ReadHead}, {E::AsteriskNotOptions, A::RefuseAsterisk}},
       S::Answering},
      {"OPTIONS * with a body small enough",
       {{E::Turn, A::ReadHead},
        {E::Asterisk, A::StartAsteriskBody},
        {E::Done, A::DropBody},
        {E::BodyWaits, A::Wait},
        {E::Turn, A::DropBody},
        {E::BodyDone, A::AnswerAsterisk},
        {E::Done, A::FinishHead}},
       S::Answering},
      {"OPTIONS * whose body reaches the limit, ended there or not",
       {{E::Turn, A::ReadHead},
        {E::Asterisk, A::StartAsteriskBody},
        {E::Done, A::DropBody},
        {E::BodyEndedAtLimit, A::AnswerAsteriskClose}},
       S::Answering},
      {"OPTIONS * with 100-continue: the interim first, blocked once",
       {{E::Turn, A::ReadHead},
        {E::AsteriskContinue, A::QueueInterim},
        {E::Done, A::Send},
        {E::SendBlocked, A::Wait},
        {E::Turn, A::Send},
        {E::Sent, A::Yield},
        {E::Turn, A::DropBody},
        {E::BodyAtLimit, A::AnswerAsteriskClose}},
       S::Answering},
      {"a kept body read as it arrives, then the handler",
       {{E::Turn, A::ReadHead},
        {E::RequestKeepsBody, A::StartKeptBody},
        {E::Done, A::KeepBody},
        {E::BodyWaits, A::Wait},
        {E::Turn, A::KeepBody},
        {E::BodyDone, A::RunHandler},
        {E::Done, A::FinishHead}},
       S::Answering},
      {"a kept body after 100-continue, past the limit: the handler still answers",
       {{E::Turn, A::ReadHead},
        {E::KeepsBodyContinue, A::QueueBodyInterim},
        {E::Done, A::Send},
        {E::SendBlocked, A::Wait},
        {E::Turn, A::Send},
        {E::Sent, A::Yield},
        {E::Turn, A::KeepBody},
        {E::BodyAtLimit, A::RunHandler},
        {E::Held, A::ReturnHeld}},
       S::Answering},
      {"a download sent a share per turn",
       {{E::Turn, A::ReadHead},
        {E::Request, A::RunHandler},
        {E::Done, A::FinishHead},
        {E::HeadReady, A::Send},
        {E::TurnUsed, A::Yield},
        {E::Turn, A::FinishHead},
        {E::HeadReady, A::Send},
        {E::Sent, A::EndAnswer}},
       S::Ended},
      {"handler held, then the turn comes back",
       {{E::Turn, A::ReadHead},
        {E::Request, A::RunHandler},
        {E::Held, A::ReturnHeld},
        {E::Turn, A::FinishHead}},
       S::Answering},
      {"head waits on the request body",
       {{E::Turn, A::ReadHead},
        {E::Request, A::RunHandler},
        {E::Done, A::FinishHead},
        {E::HeadWaits, A::Wait},
        {E::Turn, A::FinishHead},
        {E::HeadReady, A::Send},
        {E::SendFailed, A::Close}},
       S::Closed},
      {"100-continue body drained after a closing answer",
       {{E::Turn, A::ReadHead},
        {E::Request, A::RunHandler},
        {E::Done, A::FinishHead},
        {E::HeadReady, A::Send},
        {E::Sent, A::EndAnswer},
        {E::DrainThenClose, A::StartDrainAfter},
        {E::Done, A::Yield},
        {E::Turn, A::DropBody},
        {E::BodyWaits, A::Wait},
        {E::Turn, A::DropBody},
        {E::BodyDone, A::Close}},
       S::Closed},
  };
  for (const Path& p : paths) {
    // A new machine for each path, since on() changes the state and a path left halfway would
    // spoil the next. A wrong step does not stop the walk, so the first failure reported for a
    // path is the one to look at.
    ConnectionMachine m;
    for (size_t i = 0; i < p.steps.size(); ++i)
      EXPECT_EQ(m.on(p.steps[i].first), p.steps[i].second) << p.name << ", step " << i;
    EXPECT_EQ(m.state(), p.end) << p.name;
  }
  // The drain after: a body too large for it ends with a pause; one ending at the limit closes.
  for (auto [event, action] :
       {std::pair{E::BodyAtLimit, A::Pause}, {E::BodyEndedAtLimit, A::Close}}) {
    // Both events need a machine standing at the same point, and the first event would move it
    // away, so it is built again for each.
    ConnectionMachine m;
    // Repeats the opening of the last path, up to the turn in which the rest of the body is
    // dropped. The actions returned are ignored because that path has already checked them.
    for (E e :
         {E::Turn, E::Request, E::Done, E::HeadReady, E::Sent, E::DrainThenClose, E::Done, E::Turn})
      m.on(e);
    EXPECT_EQ(m.on(event), action);
  }
}

// Checks the rows as data, which catches a bad row even where no path above passes through it.
TEST(ConnectionMachine, TableShape) {
  // Holds each state and event pair met so far. A failed insert means that two rows answer the
  // same event in the same state, and which one counts would depend on the lookup.
  std::set<std::pair<S, E>> seen;
  // Head is put in by hand because a machine starts there, so it counts as reached even if no row
  // leads back to it.
  std::set<S> targets = {S::Head};
  for (const ConnRow& r : connectionRows()) {
    EXPECT_TRUE(seen.insert({r.from, r.event}).second)
        << "two rows for state " << int(r.from) << ", event " << int(r.event);
    // Closing and the closed state go together.
    EXPECT_EQ(r.action == A::Close, r.to == S::Closed) << int(r.from) << " " << int(r.event);
    // The size check after the loop takes Closed as the last state, numbered from 0 without gaps,
    // so its value plus one is the number of states. A state added after Closed would upset that
    // count.
    targets.insert(r.to);
  }
  // Every state is reached, and every state the loop may give a turn to knows what to do then.
  EXPECT_EQ(targets.size(), static_cast<size_t>(S::Closed) + 1);
  // A state that gives up the turn must have a row for Turn, or the connection would have no next
  // action when its turn comes. Ended is not listed: in the paths above, the answer's outcome
  // follows it directly, with no turn between.
  for (S s : {S::Head, S::Answering, S::Interim, S::AsteriskBody, S::BodyInterim, S::KeepingBody,
              S::DrainingAfter, S::Pausing})
    EXPECT_TRUE(seen.count({s, E::Turn})) << int(s);
  // These are the states in which the paths send bytes: the answer itself and the two kinds of
  // interim answer. Each must handle a send that finished, one that blocked and one that failed.
  for (E e : {E::Sent, E::SendBlocked, E::SendFailed})
    for (S s : {S::Answering, S::Interim, S::BodyInterim})
      EXPECT_TRUE(seen.count({s, e})) << int(s);
  // However a kept body ends, the handler runs and sees how.
  for (E e : {E::BodyDone, E::BodyAtLimit, E::BodyEndedAtLimit})
    EXPECT_TRUE(seen.count({S::KeepingBody, e})) << int(e);
}

// The order of the checks shows in the rows. An unmet expectation wins over the asterisk, so
// OPTIONS * with "Expect: 200-ok" is refused, and the asterisk wins over keeping the body, as the
// last row shows. An empty Expect counts as none.
TEST(ConnectionMachine, RequestEvents) {
  struct Case {
    const char* head;
    E event;
    // True just where the client may be holding back a body: HTTP/1.1, a 100-continue expectation
    // and a body announced. A GET without a body gives false although it sent the expectation.
    bool expectContinue;
    // Whether the handler wants its body read first. The default lets the rows that don't care
    // leave it out. It changes the event only when there is a body, so Content-Length: 0 still
    // gives a plain Request.
    bool keepBody = false;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", E::Request, false},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       E::Request, true},
      // Nothing to wait for without a body, nor over HTTP/1.0.
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n\r\n", E::Request, false},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", E::Request, false},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect:\r\n\r\n", E::Request, false},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n", E::ExpectationUnmet, false},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n", E::ExpectationUnmet, false},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", E::AsteriskNotOptions, false},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", E::Asterisk, false},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", E::Asterisk, false},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n"
       "\r\n",
       E::AsteriskContinue, true},
      // A body the handler reads is read first; without a body there is nothing to wait for.
      {"POST /r HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", E::RequestKeepsBody, false,
       true},
      {"POST /r HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       E::KeepsBodyContinue, true, true},
      {"POST /r HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", E::Request, false, true},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", E::Asterisk, false, true},
  };
  for (const Case& c : cases) {
    RequestReader reader;
    // Each head ends at its blank line with no body behind it, so the event is decided from the
    // head alone. The check is an ASSERT because the lines below need a parsed request.
    ASSERT_EQ(reader.read(c.head, false, false).kind, HeadRead::Kind::Request) << c.head;
    const Request& req = reader.request();
    RequestBody body(req);
    const RequestEvent got = requestEvent(req, body, c.keepBody);
    EXPECT_EQ(got.event, c.event) << c.head;
    EXPECT_EQ(got.expectContinue, c.expectContinue) << c.head;
  }
}

// The rows fill AnswerOutcome by position: the planned fate, whether the handler failed, then two
// flags. A failed handler closes whatever the rest says. With a Close fate, both flags set give
// DrainThenClose and the first alone gives HalfClose. A fate of HalfCloseThenClose stays a
// HalfClose even with both set.
TEST(ConnectionMachine, OutcomeAndBodyEvents) {
  struct Case {
    AnswerOutcome outcome;
    E event;
  } cases[] = {
      {{Fate::Keep, false, false, false}, E::Keep},
      {{Fate::Keep, true, false, false}, E::Close},  // the handler failed
      {{Fate::Close, false, false, false}, E::Close},
      {{Fate::HalfCloseThenClose, false, false, false}, E::HalfClose},
      {{Fate::HalfCloseThenClose, true, false, false}, E::Close},
      {{Fate::Close, false, true, true}, E::DrainThenClose},
      {{Fate::Close, false, true, false}, E::HalfClose},
      {{Fate::HalfCloseThenClose, false, true, true}, E::HalfClose},
      {{Fate::Close, true, true, true}, E::Close},
  };
  for (const Case& c : cases) EXPECT_EQ(outcomeEvent(c.outcome), c.event) << int(c.event);

  // The limit passed is one byte above the largest body accepted, which tells a body of exactly
  // kMaxOptionsBody bytes, still BodyDone, from one that is too long. The last argument matters
  // only once the count reaches the limit, where it chooses between BodyAtLimit and
  // BodyEndedAtLimit.
  EXPECT_EQ(bodyEvent(0, kMaxOptionsBody + 1, true), E::BodyDone);
  EXPECT_EQ(bodyEvent(kMaxOptionsBody, kMaxOptionsBody + 1, false), E::BodyDone);
  EXPECT_EQ(bodyEvent(kMaxOptionsBody + 1, kMaxOptionsBody + 1, false), E::BodyAtLimit);
  EXPECT_EQ(bodyEvent(kMaxOptionsBody + 1, kMaxOptionsBody + 1, true), E::BodyEndedAtLimit);
}
}  // namespace

// What a connection does next, decided in one place: a pure state machine over what happened
// (bytes arrived, a head was read, the handler returned, a send went through, a body was
// drained) whose transitions are one table of data. The connection carries out the actions it
// returns and reports the outcome of each as the next event; it decides nothing itself. The
// facts that choose between events (a request's "Expect", an answer's fate) are weighed here
// too, once each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "http/protocol/answer_plan.h"

struct Request;
class RequestBody;

enum class ConnState : uint8_t {
  Head,           // reading a request head, or waiting between requests
  Answering,      // an answer laid out (its head may wait for the request body) or being sent
  Interim,        // "OPTIONS *": the interim "100 Continue" being sent before its body is read
  BodyInterim,    // a body kept for the handler: "100 Continue" being sent before it is read
  KeepingBody,    // ... its bytes read and kept until it ends or passes the limit
  AsteriskBody,   // "OPTIONS *": its body read and dropped before the answer
  Ended,          // the answer has gone: what becomes of the connection is weighed
  DrainingAfter,  // a "100-continue" body read in part after a closing answer
  Pausing,        // half-closed: the client reads the answer, what it sends is dropped
  Closed,
};

enum class ConnEvent : uint8_t {
  Turn,                // the loop gives the connection its turn
  HeadIncomplete,      // more bytes are needed within a head
  NothingYet,          // more bytes are needed, nothing of a head held
  InputEnded,          // the client went between requests, or reading failed
  EarlyAnswer,         // a head that cannot be read: its early answer is owed
  Request,             // a head to hand to the handler
  ExpectationUnmet,    // "Expect" asks for what no answer can meet
  AsteriskNotOptions,  // "*" as the target of any method but OPTIONS
  Asterisk,            // "OPTIONS *"
  AsteriskContinue,    // ... with a body whose sender waits for "100 Continue"
  RequestKeepsBody,    // a head whose body is kept for the handler before it runs
  KeepsBodyContinue,   // ... with a body whose sender waits for "100 Continue"
  Done,                // the action did what it does
  Held,                // the loop was handed to another thread while the handler ran
  HeadWaits,           // the answer's head waits for the request body
  HeadReady,           // ... is laid out: the answer can go
  BodyWaits,           // a body being dropped waits for more bytes
  BodyDone,            // ... ended, failed, or stopped short of its limit
  BodyAtLimit,         // ... reached its limit with more to come
  BodyEndedAtLimit,    // ... reached its limit and ended there
  SendBlocked,         // the socket takes no more for now
  TurnUsed,            // a download's share of the turn has gone, the rest waits for the next
  SendFailed,          // the client went, or a file ended before its range
  Sent,                // everything queued has gone
  Keep,                // the answer leaves the connection open
  Close,               // ... closes it
  HalfClose,           // ... half-closes it, then pauses
  DrainThenClose,      // ... closes it once a part of the unread body is read
  BytesWaiting,        // kept, with bytes (or the input's end) already there
  NothingWaiting,      // kept, with nothing there
};

enum class ConnAction : uint8_t {
  ReadHead,             // read the head, receiving as the socket allows
  RunHandler,           // run the handler, which lays out the answer
  AnswerEarly,          // lay out the head's early answer
  RefuseExpectation,    // lay out 417
  RefuseAsterisk,       // lay out 400
  StartAsteriskBody,    // "OPTIONS *": its answer will be "Content-Length: 0"; drop its body
  QueueInterim,         // ... and lay out "100 Continue" first
  DropBody,             // read and drop what has arrived of the body
  StartKeptBody,        // keep the body for the handler
  QueueBodyInterim,     // ... and lay out "100 Continue" first
  KeepBody,             // read and keep what has arrived of the body
  AnswerAsterisk,       // lay out 200 for "OPTIONS *"
  AnswerAsteriskClose,  // ... and close, the body too large
  FinishHead,           // drain what the answer's head waits for
  Send,                 // hand the laid-out bytes to the loop to send
  EndAnswer,            // count the answer's end and weigh its outcome
  KeepConnection,       // forget the exchange, wait for the next head
  StartDrainAfter,      // drop a bounded part of the unread body
  Yield,                // advance again on the next turn
  Wait,                 // nothing to do until the socket's next event
  Idle,                 // Wait, with the memory of a request given back
  ReturnHeld,           // the handler's thread no longer serves the loop
  DropArrived,          // drop what the client sent during the pause; Wait
  Pause,                // half-close, then pause before the close
  Close,
};

struct ConnRow {
  ConnState from;
  ConnEvent event;
  ConnAction action;
  ConnState to;
};

// Every transition; an event a state has no row for is a fault (asserted; the connection closes).
std::span<const ConnRow> connectionRows();

class ConnectionMachine {
 public:
  ConnAction on(ConnEvent event);
  ConnState state() const { return state_; }

 private:
  ConnState state_ = ConnState::Head;
};

// The body of "OPTIONS *" read and dropped before its answer, at most; one byte more closes.
inline constexpr int64_t kMaxOptionsBody = 4096;

// The request read, as the machine tells it apart; whether the interim answer is owed before
// its body is read ("Expect: 100-continue" over HTTP/1.1 with a declared body). `keepBody`: the
// handler reads its body (BodyKeeping), which is then read before the handler runs.
struct RequestEvent {
  ConnEvent event;
  bool expectContinue;
};
RequestEvent requestEvent(const Request& req, const RequestBody& body, bool keepBody = false);

// What is known once an answer has gone.
struct AnswerOutcome {
  Fate fate = Fate::Keep;        // from the answer's plan and how it was written
  bool abandoned = false;        // the handler failed midway
  bool continueUnread = false;   // "100-continue" body declared, not read, not failed
  bool unreadFitsDrain = false;  // ... and less of it is left than a drain reads
};
ConnEvent outcomeEvent(const AnswerOutcome& outcome);

// A body drop that is over (not waiting): whether it stopped at `limit` and the body ended.
ConnEvent bodyEvent(int64_t dropped, int64_t limit, bool ended);

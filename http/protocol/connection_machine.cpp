#include "http/protocol/connection_machine.h"

#include <array>
#include <cassert>

#include "http/protocol/request.h"
#include "http/protocol/request_body.h"

namespace {
using S = ConnState;
using E = ConnEvent;
using A = ConnAction;

// clang-format off
constexpr ConnRow kRows[] = {
    // A head is read; between requests a kept connection first waits for bytes.
    {S::Head, E::Turn, A::ReadHead, S::Head},
    {S::Head, E::HeadIncomplete, A::Wait, S::Head},
    {S::Head, E::NothingYet, A::Idle, S::Head},
    {S::Head, E::InputEnded, A::Close, S::Closed},
    {S::Head, E::EarlyAnswer, A::AnswerEarly, S::Answering},
    {S::Head, E::Request, A::RunHandler, S::Answering},
    {S::Head, E::ExpectationUnmet, A::RefuseExpectation, S::Answering},
    {S::Head, E::AsteriskNotOptions, A::RefuseAsterisk, S::Answering},
    {S::Head, E::Asterisk, A::StartAsteriskBody, S::AsteriskBody},
    {S::Head, E::AsteriskContinue, A::QueueInterim, S::Interim},
    {S::Head, E::RequestKeepsBody, A::StartKeptBody, S::KeepingBody},
    {S::Head, E::KeepsBodyContinue, A::QueueBodyInterim, S::BodyInterim},
    {S::Head, E::BytesWaiting, A::Yield, S::Head},
    {S::Head, E::NothingWaiting, A::Idle, S::Head},
    // "OPTIONS *": the interim answer where asked for, then the body dropped.
    {S::Interim, E::Done, A::Send, S::Interim},
    {S::Interim, E::Turn, A::Send, S::Interim},
    {S::Interim, E::SendBlocked, A::Wait, S::Interim},
    {S::Interim, E::SendFailed, A::Close, S::Closed},
    {S::Interim, E::Sent, A::Yield, S::AsteriskBody},
    {S::AsteriskBody, E::Done, A::DropBody, S::AsteriskBody},
    {S::AsteriskBody, E::Turn, A::DropBody, S::AsteriskBody},
    {S::AsteriskBody, E::BodyWaits, A::Wait, S::AsteriskBody},
    {S::AsteriskBody, E::BodyDone, A::AnswerAsterisk, S::Answering},
    {S::AsteriskBody, E::BodyAtLimit, A::AnswerAsteriskClose, S::Answering},
    {S::AsteriskBody, E::BodyEndedAtLimit, A::AnswerAsteriskClose, S::Answering},
    // A body kept for the handler: the interim answer where asked for, the body read to its end
    // or one byte past the limit, then the handler, which sees what came of it.
    {S::BodyInterim, E::Done, A::Send, S::BodyInterim},
    {S::BodyInterim, E::Turn, A::Send, S::BodyInterim},
    {S::BodyInterim, E::SendBlocked, A::Wait, S::BodyInterim},
    {S::BodyInterim, E::SendFailed, A::Close, S::Closed},
    {S::BodyInterim, E::Sent, A::Yield, S::KeepingBody},
    {S::KeepingBody, E::Done, A::KeepBody, S::KeepingBody},
    {S::KeepingBody, E::Turn, A::KeepBody, S::KeepingBody},
    {S::KeepingBody, E::BodyWaits, A::Wait, S::KeepingBody},
    {S::KeepingBody, E::BodyDone, A::RunHandler, S::Answering},
    {S::KeepingBody, E::BodyAtLimit, A::RunHandler, S::Answering},
    {S::KeepingBody, E::BodyEndedAtLimit, A::RunHandler, S::Answering},
    // An answer laid out: its head may wait for the request body; then it is sent.
    {S::Answering, E::Done, A::FinishHead, S::Answering},
    {S::Answering, E::Held, A::ReturnHeld, S::Answering},
    {S::Answering, E::Turn, A::FinishHead, S::Answering},
    {S::Answering, E::HeadWaits, A::Wait, S::Answering},
    {S::Answering, E::HeadReady, A::Send, S::Answering},
    {S::Answering, E::SendBlocked, A::Wait, S::Answering},
    {S::Answering, E::TurnUsed, A::Yield, S::Answering},
    {S::Answering, E::SendFailed, A::Close, S::Closed},
    {S::Answering, E::Sent, A::EndAnswer, S::Ended},
    // The answer has gone: the connection is kept, closed, or half-closed.
    {S::Ended, E::Keep, A::KeepConnection, S::Head},
    {S::Ended, E::Close, A::Close, S::Closed},
    {S::Ended, E::HalfClose, A::Pause, S::Pausing},
    {S::Ended, E::DrainThenClose, A::StartDrainAfter, S::DrainingAfter},
    {S::DrainingAfter, E::Done, A::Yield, S::DrainingAfter},
    {S::DrainingAfter, E::Turn, A::DropBody, S::DrainingAfter},
    {S::DrainingAfter, E::BodyWaits, A::Wait, S::DrainingAfter},
    {S::DrainingAfter, E::BodyDone, A::Close, S::Closed},
    {S::DrainingAfter, E::BodyEndedAtLimit, A::Close, S::Closed},
    {S::DrainingAfter, E::BodyAtLimit, A::Pause, S::Pausing},
    {S::Pausing, E::Turn, A::DropArrived, S::Pausing},
};
// clang-format on

constexpr size_t kStates = static_cast<size_t>(S::Closed) + 1;
constexpr size_t kEvents = static_cast<size_t>(E::NothingWaiting) + 1;

struct Cell {
  bool set = false;
  A action = A::Close;
  S to = S::Closed;
};
using Grid = std::array<std::array<Cell, kEvents>, kStates>;

// The rows laid out by state and event, so a step is one lookup.
constexpr Grid grid() {
  Grid g{};
  for (const ConnRow& r : kRows)
    g[static_cast<size_t>(r.from)][static_cast<size_t>(r.event)] = {true, r.action, r.to};
  return g;
}
constexpr Grid kGrid = grid();
}  // namespace

std::span<const ConnRow> connectionRows() {
  return kRows;
}

ConnAction ConnectionMachine::on(ConnEvent event) {
  const Cell& cell = kGrid[static_cast<size_t>(state_)][static_cast<size_t>(event)];
  assert(cell.set && "an event this state has no row for");
  state_ = cell.to;
  return cell.action;
}

RequestEvent requestEvent(const Request& req, const RequestBody& body, bool keepBody) {
  // The one place "Expect" is read: "100-continue" is met with the interim answer; anything
  // else no answer can meet.
  const bool continueAsked = req.header.hasToken("Expect", "100-continue");
  if (!continueAsked) {
    for (auto v : req.header.values("Expect"))
      if (!v.empty()) return {E::ExpectationUnmet, false};
  }
  const bool expectContinue = continueAsked && req.speaksHttp11() && body.declared();
  if (req.target != "*") {
    if (!keepBody || !body.declared()) return {E::Request, expectContinue};
    return {expectContinue ? E::KeepsBodyContinue : E::RequestKeepsBody, expectContinue};
  }
  if (req.method != "OPTIONS") return {E::AsteriskNotOptions, expectContinue};
  return {expectContinue ? E::AsteriskContinue : E::Asterisk, expectContinue};
}

ConnEvent outcomeEvent(const AnswerOutcome& o) {
  if (o.abandoned) return E::Close;
  switch (o.fate) {
    case Fate::Keep:
      return E::Keep;
    case Fate::HalfCloseThenClose:
      return E::HalfClose;
    case Fate::Close:
      break;
  }
  // The client of a "100-continue" request that was never told to go on may still be sending
  // its body: a bounded part is read so it sees the answer rather than a reset; a body too
  // large for that ends with a half-close and a pause.
  if (!o.continueUnread) return E::Close;
  return o.unreadFitsDrain ? E::DrainThenClose : E::HalfClose;
}

ConnEvent bodyEvent(int64_t dropped, int64_t limit, bool ended) {
  if (dropped < limit) return E::BodyDone;
  return ended ? E::BodyEndedAtLimit : E::BodyAtLimit;
}

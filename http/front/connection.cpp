#include "http/front/connection.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "http/front/handler_failure.h"
#include "http/front/outgoing_answer.h"

namespace {
// Bytes read ahead for a request head: its allowance and one read more.
constexpr size_t kReadAhead = kHeaderReadLimit + Socket::kReadChunk;
// The body of an "OPTIONS *" request read and dropped before its answer.
constexpr int64_t kMaxOptionsBody = 4096;
constexpr std::string_view kInterimContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What the request's "Expect" fields ask for: nothing, the interim "100 Continue", or
// something else, which no answer can meet.
enum class Expectation { None, Continue, Unmet };
Expectation expectationOf(const Request& req) {
  if (req.header.hasToken("Expect", "100-continue")) return Expectation::Continue;
  for (auto v : req.header.values("Expect"))
    if (!v.empty()) return Expectation::Unmet;
  return Expectation::None;
}
}  // namespace

// One request and its answer.
struct Connection::Exchange {
  Exchange(Socket& socket, Request&& request)
      : req(std::move(request)),
        body(req),
        expectation(expectationOf(req)),
        expectContinue(expectation == Expectation::Continue && req.speaksHttp11() &&
                       body.declared()),
        answer(socket, req, body, expectContinue) {}

  Request req;
  RequestBody body;
  Expectation expectation;
  bool expectContinue;  // the interim answer is owed before the body is read
  OutgoingAnswer answer;
  std::optional<BodyDiscard> discard;  // the body being read and dropped
  bool abandoned = false;              // the handler failed: send what is committed, then close
  bool cutOff = false;                 // a file ended before its range
  // Counting only: when the head was complete (unset: not timed), the body of an answer the
  // front laid out as bytes itself (a refusal), body bytes counted so far, and whether the
  // request's end has been counted.
  std::chrono::steady_clock::time_point begun{};
  uint64_t frontBody = 0;
  uint64_t bodyCounted = 0;
  bool counted = false;
};

Connection::Connection(int fd, const sockaddr* peer, socklen_t peerLength, LoopCounts* counts)
    : socket_(fd, peer, peerLength), counts_(counts) {}

Connection::~Connection() {
  // A request cut short (the client went, or the loop closed) still ends.
  if (counts_ && exchange_) countEnded(false);
}

void Connection::countBodySent() {
  Exchange& ex = *exchange_;
  // Mid-way only file ranges are known to be body bytes; the rest is counted at the end.
  const uint64_t sent = ex.answer.queue().fileBytesSent();
  if (sent <= ex.bodyCounted) return;
  counts_->bodySent(ex.answer.routeTag(), sent - ex.bodyCounted);
  ex.bodyCounted = sent;
}

void Connection::countEnded(bool whole) {
  Exchange& ex = *exchange_;
  if (ex.counted) return;
  ex.counted = true;
  if (whole) {
    const uint64_t body = static_cast<uint64_t>(ex.answer.bodyBytes()) + ex.frontBody;
    if (body > ex.bodyCounted) counts_->bodySent(ex.answer.routeTag(), body - ex.bodyCounted);
    ex.bodyCounted = std::max(body, ex.bodyCounted);
  } else {
    countBodySent();
  }
  std::chrono::nanoseconds elapsed(-1);
  if (ex.begun != std::chrono::steady_clock::time_point{})
    elapsed = std::chrono::steady_clock::now() - ex.begun;
  counts_->requestEnded(ex.answer.routeTag(), ex.answer.status(), ex.answer.mark(), elapsed);
  if (counts_->watcher)
    counts_->watcher->requestEnded(
        {ex.req.path, socket_.peer(), ex.answer.status(), ex.answer.mark(), ex.bodyCounted});
}

bool Connection::hasOutput() const {
  if (phase_ != Phase::Answering && phase_ != Phase::Refusing && phase_ != Phase::Asterisk)
    return false;
  return exchange_ && !exchange_->answer.headWaiting() && !exchange_->answer.queue().empty();
}

Connection::Next Connection::advance(const Handler& root, HandlerWatch& watch) {
  for (;;) {
    switch (phase_) {
      case Phase::Reading: {
        Next next = read();
        if (next != Next::Ready) return next;
        if (phase_ == Phase::Reading) return serve(root, watch);
        break;
      }
      case Phase::Asterisk:
        return readAsteriskBody();
      case Phase::Answering:
        if (exchange_->answer.headWaiting()) {
          exchange_->answer.continueDrain();
          if (exchange_->answer.headWaiting()) return Next::Wait;
        }
        return Next::Send;
      case Phase::Refusing:
        return Next::Send;
      case Phase::DrainingAfter:
        return drainAfterAnswer();
      case Phase::Pausing:
        // Half-closed: the client reads the answer while what it still sends is dropped.
        socket_.dropArrived(kDropAtClose);
        return Next::Wait;
    }
  }
}

// Reads until a head is complete (Ready, with exchange_ made), refused or the input ends.
Connection::Next Connection::read() {
  for (;;) {
    RequestStream::Step step =
        stream_.next(socket_.received(), socket_.inputEnded(), socket_.readError());
    switch (step.action) {
      case RequestStream::Action::NeedBytes:
        socket_.consume(step.consumed);
        if (socket_.readable) {
          socket_.receiveArrived(kReadAhead);
          continue;
        }
        if (stream_.idle()) socket_.releaseIdleMemory();
        return Next::Wait;
      case RequestStream::Action::Close:
        return Next::Close;
      case RequestStream::Action::Refuse: {
        Request none;
        exchange_ = std::make_unique<Exchange>(socket_, std::move(none));
        const std::string_view refusal = earlyErrorAnswer(stream_.failure());
        exchange_->answer.queue().append(refusal);
        if (counts_) {
          counts_->requestBegun();
          // Only for counting: the answer's bytes are already laid out ("HTTP/1.1 400 ...").
          exchange_->answer.setStatus((refusal[9] - '0') * 100 + (refusal[10] - '0') * 10 +
                                      (refusal[11] - '0'));
          exchange_->frontBody = refusal.size() - (refusal.find("\r\n\r\n") + 4);
        }
        phase_ = Phase::Refusing;
        return Next::Send;
      }
      case RequestStream::Action::Serve:
        exchange_ = std::make_unique<Exchange>(socket_, std::move(stream_.request()));
        socket_.consume(step.consumed);
        if (counts_) {
          counts_->requestBegun();
          exchange_->begun = std::chrono::steady_clock::now();
        }
        return Next::Ready;
    }
  }
}

Connection::Next Connection::serve(const Handler& root, HandlerWatch& watch) {
  Exchange& ex = *exchange_;
  phase_ = Phase::Answering;
  if (ex.expectation == Expectation::Unmet) {
    ex.answer.header().set("Connection", "close");
    ex.answer.setStatus(417);
    ex.answer.finish();
    return advance(root, watch);
  }
  if (ex.req.target == "*") {
    if (ex.req.method != "OPTIONS") {
      if (ex.req.speaksHttp11()) ex.answer.header().set("Connection", "close");
      ex.answer.setStatus(400);
      ex.answer.finish();
      return advance(root, watch);
    }
    ex.answer.header().set("Content-Length", "0");
    phase_ = Phase::Asterisk;
    if (ex.body.declared()) {
      if (ex.expectContinue) ex.answer.queue().append(kInterimContinue);
      ex.discard.emplace(ex.body, kMaxOptionsBody + 1);
    }
    return readAsteriskBody();
  }
  const uint64_t stamp = watch.handlerStarting(*this);
  LogBatch& lines = watch.handlerLines();
  ex.answer.setLogLines(lines);
  {
    HoldLogLines hold(lines);
    try {
      root(ex.answer, ex.req);
      ex.answer.finish();
    } catch (const std::exception& e) {
      logHandlerFailure(socket_.peerText(), e.what());
      ex.answer.abandon();
      ex.abandoned = true;
    } catch (...) {
      logHandlerFailure(socket_.peerText(), "unknown exception");
      ex.answer.abandon();
      ex.abandoned = true;
    }
  }
  if (!watch.handlerReturned(stamp)) return Next::Held;
  return advance(root, watch);
}

// "OPTIONS *": the interim answer goes first where asked for, then up to 4,097 bytes of the
// body are read and dropped before the answer.
Connection::Next Connection::readAsteriskBody() {
  Exchange& ex = *exchange_;
  if (!ex.answer.queue().empty()) return Next::Send;  // the interim answer
  if (ex.discard && !discardArrived(socket_, ex.body, *ex.discard)) return Next::Wait;
  if (ex.discard && ex.discard->dropped() > kMaxOptionsBody) {
    ex.answer.header().set("Connection", "close");
    ex.answer.endWithHalfClose();
  }
  ex.discard.reset();
  ex.answer.setStatus(200);
  ex.answer.finish();
  phase_ = Phase::Answering;
  return Next::Ready;
}

Connection::Next Connection::send() {
  Exchange& ex = *exchange_;
  const SendQueue::Outcome outcome = ex.answer.queue().sendTo(socket_.fd());
  if (counts_) countBodySent();
  switch (outcome) {
    case SendQueue::Outcome::Blocked:
      socket_.writable = false;
      return Next::Wait;
    case SendQueue::Outcome::Failed:
      return Next::Close;
    case SendQueue::Outcome::FileEnded:
      ex.cutOff = true;
      ex.answer.queue().clear();
      return Next::Close;
    case SendQueue::Outcome::Done:
      break;
  }
  switch (phase_) {
    case Phase::Asterisk:
      return Next::Ready;  // the interim answer has gone: read the body
    case Phase::Refusing:
      return afterRefusal();
    case Phase::Answering:
      return afterAnswer();
    default:
      return Next::Wait;
  }
}

Connection::Next Connection::afterRefusal() {
  if (counts_) countEnded(true);
  if (!stream_.refusalClosesSlowly()) return Next::Close;
  socket_.shutdownWrite();
  phase_ = Phase::Pausing;
  return Next::Pause;
}

Connection::Next Connection::afterAnswer() {
  Exchange& ex = *exchange_;
  if (counts_) countEnded(!ex.abandoned);
  if (ex.abandoned) return Next::Close;
  Fate fate = ex.answer.fate(ex.cutOff);
  if (fate == Fate::Keep) {
    stream_.answered(ex.req.method == "POST");
    exchange_.reset();
    phase_ = Phase::Reading;
    if (!socket_.received().empty() || socket_.readable || socket_.inputEnded()) return Next::Ready;
    socket_.releaseIdleMemory();
    return Next::Wait;
  }
  if (fate == Fate::Close && ex.expectContinue && ex.body.declared() && !ex.body.ended() &&
      !ex.body.failed()) {
    // The body of a "100-continue" request was not drained before the answer, which closes
    // the connection. A bounded part of it is still read so the client sees the answer rather
    // than a reset; a body too large for that ends with a half-close and a pause.
    if (ex.body.remainingDeclared() < kDrainAllowance) {
      ex.discard.emplace(ex.body, kDrainAllowance);
      phase_ = Phase::DrainingAfter;
      return Next::Ready;
    }
    fate = Fate::HalfCloseThenClose;
  }
  if (fate == Fate::Close) return Next::Close;
  socket_.shutdownWrite();
  phase_ = Phase::Pausing;
  return Next::Pause;
}

Connection::Next Connection::drainAfterAnswer() {
  Exchange& ex = *exchange_;
  if (!discardArrived(socket_, ex.body, *ex.discard)) return Next::Wait;
  if (ex.discard->dropped() < kDrainAllowance || ex.body.ended()) return Next::Close;
  socket_.shutdownWrite();
  phase_ = Phase::Pausing;
  return Next::Pause;
}

#include "http/front/connection.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <optional>

#include "base/spare_blocks.h"
#include "http/front/handler_failure.h"
#include "http/front/outgoing_answer.h"
#include "http/protocol/spare_requests.h"
#include "http/routing/server_fault_log.h"

namespace {
// Bytes read ahead for a request head: its allowance and one read more.
constexpr size_t kReadAhead = kHeaderReadLimit + Socket::kReadChunk;
constexpr std::string_view kInterimContinue = "HTTP/1.1 100 Continue\r\n\r\n";
}  // namespace

// An idle connection holds its record alone, which must stay small: 10,000 idle clients are a
// usual load for a rack's worth of keep-alive connections.
static_assert(sizeof(Connection) <= 256);

// One request and its answer. Its memory, and its request's, go back to the thread's spares when
// it ends, for the next exchange: an idle connection holds neither.
struct Connection::Exchange {
  Exchange(Socket& socket, std::unique_ptr<Request> request, bool keepBody = false)
      : owned(std::move(request)),
        req(*owned),
        body(req),
        kind(requestEvent(req, body, keepBody)),
        answer(socket, req, body, kind.expectContinue) {}
  // The members after `req` only refer to it; none reads it as it goes.
  ~Exchange() { giveSpareRequest(std::move(owned)); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  static void* operator new(size_t size);
  static void operator delete(void* block);

  std::unique_ptr<Request> owned;
  Request& req;
  RequestBody body;
  RequestEvent kind;
  OutgoingAnswer answer;
  std::optional<EarlyAnswer> early;    // the head could not be read: this is the answer
  std::optional<BodyDiscard> discard;  // the body being read and dropped, or kept
  bool abandoned = false;              // the handler failed: send what is committed, then close
  // Counting only: when the head was complete (unset: not timed), the body of an answer the
  // front laid out as bytes itself (a refusal), body bytes counted so far, and whether the
  // request's end has been counted.
  std::chrono::steady_clock::time_point begun{};
  uint64_t frontBody = 0;
  uint64_t bodyCounted = 0;
  bool counted = false;
};

// Out of the class body, where the class is complete and its size known.
void* Connection::Exchange::operator new(size_t size) {
  static_assert(alignof(Exchange) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  assert(size == sizeof(Exchange));
  (void)size;
  return SpareBlocks<sizeof(Exchange)>::take();
}

void Connection::Exchange::operator delete(void* block) {
  SpareBlocks<sizeof(Exchange)>::give(block);
}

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
  const ConnState state = machine_.state();
  if (state != ConnState::Answering && state != ConnState::Interim &&
      state != ConnState::BodyInterim)
    return false;
  return exchange_ && !exchange_->answer.headWaiting() && !exchange_->answer.queue().empty();
}

Connection::LoopStep Connection::advance(const Handler& root, HandlerHost& host) {
  return carryOut(machine_.on(ConnEvent::Turn), &root, &host);
}

bool Connection::gatherSend(GatheredSend& into) {
  return exchange_->answer.queue().gatherBytes(socket_.fd(), into);
}

Connection::LoopStep Connection::send(std::optional<ssize_t> gatheredResult) {
  Exchange& ex = *exchange_;
  SendQueue& queue = ex.answer.queue();
  SendQueue::Outcome outcome =
      gatheredResult ? queue.bytesSent(*gatheredResult) : SendQueue::Outcome::Done;
  if (outcome == SendQueue::Outcome::Done) outcome = queue.sendTo(socket_.fd());
  if (counts_) countBodySent();
  ConnEvent event = ConnEvent::Sent;
  switch (outcome) {
    case SendQueue::Outcome::Blocked:
      socket_.writable = false;
      event = ConnEvent::SendBlocked;
      break;
    case SendQueue::Outcome::TurnUsed:
      event = ConnEvent::TurnUsed;
      break;
    case SendQueue::Outcome::Failed:
      event = ConnEvent::SendFailed;
      break;
    case SendQueue::Outcome::FileEnded:
      ex.answer.queue().clear();
      event = ConnEvent::SendFailed;
      break;
    case SendQueue::Outcome::Done:
      break;
  }
  return carryOut(machine_.on(event), nullptr, nullptr);
}

Connection::LoopStep Connection::carryOut(ConnAction action, const Handler* root,
                                          HandlerHost* host) {
  for (;;) {
    switch (action) {
      case ConnAction::Send:
        return LoopStep::Send;
      case ConnAction::Yield:
        return LoopStep::Ready;
      case ConnAction::Wait:
        return LoopStep::Wait;
      case ConnAction::Idle:
        socket_.releaseIdleMemory();
        return LoopStep::Wait;
      case ConnAction::ReturnHeld:
        return LoopStep::Held;
      case ConnAction::DropArrived:
        socket_.dropArrived(kDropAtClose);
        return LoopStep::Wait;
      case ConnAction::Pause:
        return LoopStep::Pause;
      case ConnAction::Close:
        return LoopStep::Close;
      default:
        action = machine_.on(perform(action, root, host));
    }
  }
}

ConnEvent Connection::perform(ConnAction action, const Handler* root, HandlerHost* host) {
  switch (action) {
    case ConnAction::ReadHead:
      assert(host);  // only a turn reads a head
      return readHead(host->bodyKeeping());
    case ConnAction::RunHandler:
      assert(root && host);  // only a turn reads a head, so only a turn runs a handler
      return runHandler(*root, *host);
    case ConnAction::AnswerEarly:
      return answerEarly();
    case ConnAction::RefuseExpectation:
      return refuse(417, true);
    case ConnAction::RefuseAsterisk:
      return refuse(400, exchange_->req.speaksHttp11());
    case ConnAction::StartAsteriskBody:
      return startAsteriskBody(false);
    case ConnAction::QueueInterim:
      return startAsteriskBody(true);
    case ConnAction::DropBody:
      return dropBody();
    case ConnAction::StartKeptBody:
      return startKeptBody(false, host->bodyKeeping().limit);
    case ConnAction::QueueBodyInterim:
      return startKeptBody(true, host->bodyKeeping().limit);
    case ConnAction::KeepBody:
      return keepBody();
    case ConnAction::AnswerAsterisk:
      return answerAsterisk(false);
    case ConnAction::AnswerAsteriskClose:
      return answerAsterisk(true);
    case ConnAction::FinishHead:
      return finishHead();
    case ConnAction::EndAnswer:
      return endAnswer();
    case ConnAction::KeepConnection:
      return keepConnection();
    case ConnAction::StartDrainAfter:
      return startDrainAfter();
    default:
      assert(false && "an action that ends the pass");
      return ConnEvent::SendFailed;
  }
}

// Reads until a head is complete or refused, the input ends, or the socket has no more for now.
ConnEvent Connection::readHead(const BodyKeeping& keeping) {
  for (;;) {
    HeadRead head = reader_.read(socket_.received(), socket_.inputEnded(), socket_.readError());
    switch (head.kind) {
      case HeadRead::Kind::NeedBytes:
        socket_.consume(head.consumed);
        if (socket_.readable) {
          socket_.receiveArrived(kReadAhead);
          continue;
        }
        return reader_.idle() ? ConnEvent::NothingYet : ConnEvent::HeadIncomplete;
      case HeadRead::Kind::Close:
        return ConnEvent::InputEnded;
      case HeadRead::Kind::EarlyAnswer:
        if (head.early.status >= 500) {
          // The refused head's request line, as the reader left it.
          const Request& refused = reader_.request();
          logServerFault(head.early.status, refused.method, refused.target, head.early.fault);
        }
        exchange_ = std::make_unique<Exchange>(socket_, takeSpareRequest());
        exchange_->early = head.early;
        if (counts_) counts_->requestBegun();
        return ConnEvent::EarlyAnswer;
      case HeadRead::Kind::Request: {
        std::unique_ptr<Request> request = reader_.takeRequest();
        const bool keep = keeping.of && keeping.of(*request);
        if (keep) request->peer = socket_.peerText();
        exchange_ = std::make_unique<Exchange>(socket_, std::move(request), keep);
        socket_.consume(head.consumed);
        if (counts_) {
          counts_->requestBegun();
          exchange_->begun = std::chrono::steady_clock::now();
        }
        return exchange_->kind.event;
      }
    }
  }
}

ConnEvent Connection::runHandler(const Handler& root, HandlerHost& host) {
  Exchange& ex = *exchange_;
  const uint64_t stamp = host.handlerStarting(*this);
  LogBatch& lines = host.handlerLines();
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
  return host.handlerReturned(stamp) ? ConnEvent::Done : ConnEvent::Held;
}

ConnEvent Connection::answerEarly() {
  Exchange& ex = *exchange_;
  ex.answer.queue().append(ex.early->bytes);
  // For counting: the answer's bytes are laid out already.
  ex.answer.setStatus(ex.early->status);
  ex.frontBody = ex.early->bodyBytes;
  return ConnEvent::Done;
}

ConnEvent Connection::refuse(int status, bool sayClose) {
  Exchange& ex = *exchange_;
  if (sayClose) ex.answer.header().set("Connection", "close");
  ex.answer.setStatus(status);
  ex.answer.finish();
  return ConnEvent::Done;
}

// "OPTIONS *": the interim answer goes first where asked for, then up to 4,097 bytes of the
// body are read and dropped before the answer.
ConnEvent Connection::startAsteriskBody(bool interim) {
  Exchange& ex = *exchange_;
  ex.answer.header().set("Content-Length", "0");
  if (interim) ex.answer.queue().append(kInterimContinue);
  ex.discard.emplace(ex.body, kMaxOptionsBody + 1);
  return ConnEvent::Done;
}

ConnEvent Connection::dropBody() {
  Exchange& ex = *exchange_;
  if (!discardArrived(socket_, ex.body, *ex.discard)) return ConnEvent::BodyWaits;
  return bodyEvent(ex.discard->dropped(), ex.discard->limit(), ex.body.ended());
}

// A body the handler reads: the interim answer goes first where asked for, then up to `limit`
// bytes and one more are read and kept before the handler runs.
ConnEvent Connection::startKeptBody(bool interim, int64_t limit) {
  Exchange& ex = *exchange_;
  if (interim) {
    ex.answer.queue().append(kInterimContinue);
    // Told to go on, the client sends its body: what the answer leaves unread is drained.
    ex.kind.expectContinue = false;
    ex.answer.continueSent();
  }
  ex.discard.emplace(ex.body, limit + 1, &ex.req.body);
  return ConnEvent::Done;
}

ConnEvent Connection::keepBody() {
  Exchange& ex = *exchange_;
  if (!discardArrived(socket_, ex.body, *ex.discard)) return ConnEvent::BodyWaits;
  const int64_t kept = ex.discard->dropped();
  const int64_t limit = ex.discard->limit();
  ex.req.bodyKept = ex.body.failed()  ? KeptBody::Broken
                    : kept >= limit   ? KeptBody::TooLarge
                    : ex.body.ended() ? KeptBody::Whole
                                      : KeptBody::Broken;
  ex.discard.reset();
  return bodyEvent(kept, limit, ex.body.ended());
}

ConnEvent Connection::answerAsterisk(bool closing) {
  Exchange& ex = *exchange_;
  if (closing) {
    ex.answer.header().set("Connection", "close");
    ex.answer.endWithHalfClose();
  }
  ex.discard.reset();
  ex.answer.setStatus(200);
  ex.answer.finish();
  return ConnEvent::Done;
}

ConnEvent Connection::finishHead() {
  OutgoingAnswer& answer = exchange_->answer;
  if (answer.headWaiting()) answer.continueDrain();
  return answer.headWaiting() ? ConnEvent::HeadWaits : ConnEvent::HeadReady;
}

ConnEvent Connection::endAnswer() {
  Exchange& ex = *exchange_;
  if (counts_) countEnded(!ex.abandoned);
  AnswerOutcome outcome;
  outcome.fate = ex.early ? ex.early->fate : ex.answer.fate();
  outcome.abandoned = ex.abandoned;
  outcome.continueUnread =
      ex.kind.expectContinue && ex.body.declared() && !ex.body.ended() && !ex.body.failed();
  outcome.unreadFitsDrain = ex.body.remainingDeclared() < kDrainAllowance;
  return outcomeEvent(outcome);
}

ConnEvent Connection::keepConnection() {
  reader_.expectNext(exchange_->req.method == "POST");
  exchange_.reset();
  const bool more = !socket_.received().empty() || socket_.readable || socket_.inputEnded();
  return more ? ConnEvent::BytesWaiting : ConnEvent::NothingWaiting;
}

ConnEvent Connection::startDrainAfter() {
  Exchange& ex = *exchange_;
  ex.discard.emplace(ex.body, kDrainAllowance);
  return ConnEvent::Done;
}

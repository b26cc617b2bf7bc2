#include "http/protocol/request_stream.h"

namespace {
// A kept connection reads its next request only once this many bytes have come, so a lone
// line end or two left over from the request before is not mistaken for a request.
constexpr size_t kNextRequestBytes = 4;
// After a POST, old clients send a line end the body did not count; at most this many line-end
// bytes before the next request line are skipped.
constexpr size_t kStrayLineEnds = 4;
}  // namespace

RequestStream::Step RequestStream::next(std::string_view received, bool inputEnded,
                                        bool readError) {
  Step step;
  if (!reader_) {
    if (awaitingNext_) {
      if (received.size() < kNextRequestBytes) {
        step.action = inputEnded ? Action::Close : Action::NeedBytes;
        return step;
      }
      awaitingNext_ = false;
      if (lastWasPost_) {
        while (step.consumed < kStrayLineEnds && step.consumed < received.size() &&
               (received[step.consumed] == '\r' || received[step.consumed] == '\n'))
          ++step.consumed;
        received.remove_prefix(step.consumed);
      }
    }
    reader_ = std::make_unique<RequestReader>();
  }
  switch (reader_->feed(received)) {
    case ReadStatus::Done:
      step.action = Action::Serve;
      step.consumed += reader_->consumed();
      return step;
    case ReadStatus::Failed:
      failure_ = reader_->failure();
      step.action = Action::Refuse;
      return step;
    case ReadStatus::NeedMore:
      break;
  }
  if (!inputEnded) return step;
  // Closed between requests, or reading failed: no answer. Closed within a head: 400.
  failure_ = reader_->endOfInput(received);
  step.action = readError || failure_ == ReadFailure::None ? Action::Close : Action::Refuse;
  return step;
}

void RequestStream::answered(bool wasPost) {
  reader_.reset();
  awaitingNext_ = true;
  lastWasPost_ = wasPost;
}

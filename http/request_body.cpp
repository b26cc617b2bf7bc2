/*
 * Uses up a request's body on its connection without keeping a byte of it. The constructor picks
 * the framing, chunked coding winning over a length. `discard` works through the buffered bytes
 * and receives more when they take it no further, and `drainBeforeAnswer` turns the state it
 * leaves into a verdict.
 */
#include "http/request_body.h"

#include <algorithm>

RequestBody::RequestBody(Connection& conn, const Request& req)
    : conn_(conn),
      chunked_(req.chunked),
      remaining_(req.chunked ? 0 : req.contentLength),
      ended_(!req.chunked && req.contentLength == 0) {}

int64_t RequestBody::discard(int64_t limit) {
  int64_t dropped = 0;
  while (!ended_ && !failed_ && dropped < limit) {
    std::string_view have = conn_.buffered();
    if (chunked_) {
      ChunkedBody::Step step = chunks_.decode(have, static_cast<uint64_t>(limit - dropped));
      conn_.consume(step.consumed);
      dropped += static_cast<int64_t>(step.data);
      if (step.status == ChunkedBody::Status::Ended) ended_ = true;
      if (step.status == ChunkedBody::Status::Malformed) failed_ = true;
      if (step.status != ChunkedBody::Status::NeedMore || dropped >= limit) break;
      // Leftover bytes are decoded again only if the last step used some; otherwise the decoder
      // needs more input first.
      if (step.consumed > 0 && !conn_.buffered().empty()) continue;
    } else if (!have.empty()) {
      // With 10 bytes remaining and 25 buffered, 10 go and 15 stay for the next request.
      size_t take = static_cast<size_t>(
          std::min<int64_t>({remaining_, limit - dropped, static_cast<int64_t>(have.size())}));
      conn_.consume(take);
      remaining_ -= static_cast<int64_t>(take);
      dropped += static_cast<int64_t>(take);
      if (remaining_ == 0) ended_ = true;
      continue;
    }
    if (!conn_.receive()) failed_ = true;  // the client went away in the middle of the body
  }
  return dropped;
}

UnreadBody drainBeforeAnswer(RequestBody& body) {
  constexpr int64_t kMaxDrain = 262144;
  // A chunked body reports -1 and passes this test, so the discard limit alone bounds it.
  if (body.remainingDeclared() >= kMaxDrain) return UnreadBody::TooLarge;
  body.discard(kMaxDrain + 1);
  if (body.failed()) return UnreadBody::Broken;
  return body.ended() ? UnreadBody::None : UnreadBody::TooLarge;
}

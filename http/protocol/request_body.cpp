/*
 * Uses up body bytes from the received input, counting down a declared length or letting the chunk
 * decoder find the end, until the body ends or fails, or room or input runs out.
 */
#include "http/protocol/request_body.h"

#include <algorithm>

// A chunked body starts with 0 remaining yet not ended; only the decoder's status ends it.
RequestBody::RequestBody(const Request& req)
    : chunked_(req.chunked),
      remaining_(req.chunked ? 0 : req.contentLength),
      ended_(!req.chunked && req.contentLength == 0) {}

size_t RequestBody::discard(std::string_view in, int64_t room, int64_t& dropped,
                            std::string* kept) {
  size_t used = 0;
  while (!ended_ && !failed_ && room > 0 && used < in.size()) {
    std::string_view have = in.substr(used);
    if (!chunked_) {
      // Bytes past the declared length stay unused: with 10 remaining, room 20 and 15 at hand, it
      // takes 10.
      auto take = static_cast<size_t>(
          std::min<int64_t>({remaining_, room, static_cast<int64_t>(have.size())}));
      if (kept) kept->append(have.data(), take);
      used += take;
      remaining_ -= static_cast<int64_t>(take);
      room -= static_cast<int64_t>(take);
      dropped += static_cast<int64_t>(take);
      if (remaining_ == 0) ended_ = true;
      continue;
    }
    ChunkedBody::Step step = chunks_.decode(have, static_cast<uint64_t>(room), kept);
    used += step.consumed;
    room -= static_cast<int64_t>(step.data);
    dropped += static_cast<int64_t>(step.data);
    if (step.status == ChunkedBody::Status::Ended) ended_ = true;
    if (step.status == ChunkedBody::Status::Malformed) failed_ = true;
    // Without this exit the loop would offer the decoder the same bytes again.
    if (step.consumed == 0) break;  // a line not yet whole
  }
  return used;
}

// The body of a request on the wire, by Content-Length or chunked coding. No handler reads a
// body; the front discards it so the connection can carry the next request.
#pragma once

#include <cstdint>

#include "http/answer_plan.h"
#include "http/chunked_body.h"
#include "http/connection.h"
#include "http/request.h"

class RequestBody {
 public:
  RequestBody(Connection& conn, const Request& req);

  bool declared() const { return chunked_ || remaining_ > 0; }
  bool ended() const { return ended_; }
  bool failed() const { return failed_; }
  // Declared bytes not read yet; -1 for a chunked body.
  int64_t remainingDeclared() const { return chunked_ ? -1 : remaining_; }
  // Reads and drops up to `limit` body bytes, waiting for them; returns how many. Stops at the
  // body's end (ended()), or on a malformed chunk or a connection that closed early (failed()).
  int64_t discard(int64_t limit);

 private:
  Connection& conn_;
  bool chunked_;
  int64_t remaining_;  // of a body with a length
  ChunkedBody chunks_;
  bool ended_;
  bool failed_ = false;
};

// Before an answer that keeps the connection: reads and drops a body declared below
// 262,144 bytes; one that is larger, or does not end within 262,145 bytes, is too large.
UnreadBody drainBeforeAnswer(RequestBody& body);

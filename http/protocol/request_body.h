// A request's body as the front meets it: delimited by Content-Length or chunked coding, and
// dropped as its bytes arrive, or kept up to a limit for a handler that reads it (see
// FrontOptions::keptBodies). Knows nothing of sockets: the caller hands it what has been
// received.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/protocol/chunked_body.h"
#include "http/protocol/request.h"

// A body left unread is drained before an answer that keeps the connection only below this
// declared length, reading at most one byte more than it.
inline constexpr int64_t kDrainAllowance = 262144;

// The requests whose body the front reads and keeps for the handler before it runs it
// (Request::body), and how many bytes it keeps at most. Without `of`, none: every body is
// dropped. The body is read as it arrives, like any other, so it holds no thread meanwhile.
struct BodyKeeping {
  std::function<bool(const Request&)> of;
  int64_t limit = 65536;
};

class RequestBody {
 public:
  explicit RequestBody(const Request& req);

  bool declared() const { return chunked_ || remaining_ > 0; }
  bool ended() const { return ended_; }
  // A malformed chunk, or the client went away before the body ended.
  bool failed() const { return failed_; }
  // Declared bytes not read yet; -1 for a chunked body.
  int64_t remainingDeclared() const { return chunked_ ? -1 : remaining_; }

  // Drops body bytes from the front of `in`, at most `room` of body data; returns how many
  // bytes of `in` it used (framing included) and adds the body data to `dropped`. With `kept`,
  // the body data is appended there instead of being dropped.
  size_t discard(std::string_view in, int64_t room, int64_t& dropped, std::string* kept = nullptr);
  // The client's input ended: an unfinished body has failed.
  void inputEnded() {
    if (!ended_) failed_ = true;
  }

 private:
  bool chunked_;
  int64_t remaining_;  // of a body with a length
  ChunkedBody chunks_;
  bool ended_;
  bool failed_ = false;
};

// Reading and dropping up to `limit` body bytes as they arrive; with `kept`, keeping them there.
class BodyDiscard {
 public:
  BodyDiscard(RequestBody& body, int64_t limit, std::string* kept = nullptr)
      : body_(body), limit_(limit), kept_(kept) {}
  // Uses what it can of `in`; returns the bytes used.
  size_t feed(std::string_view in) { return body_.discard(in, limit_ - dropped_, dropped_, kept_); }
  bool done() const { return body_.ended() || body_.failed() || dropped_ >= limit_; }
  int64_t dropped() const { return dropped_; }
  int64_t limit() const { return limit_; }

 private:
  RequestBody& body_;
  int64_t limit_;
  std::string* kept_;
  int64_t dropped_ = 0;
};

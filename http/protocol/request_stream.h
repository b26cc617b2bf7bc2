// The requests of one connection as a stream of bytes: waiting for the next request, skipping
// the stray line ends that old clients send after a POST body, and reading each head. Knows
// nothing of sockets: the caller hands it what has been received and does what it says.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "http/protocol/request_reader.h"

class RequestStream {
 public:
  enum class Action {
    NeedBytes,  // wait for more bytes
    Serve,      // a head is complete: request() holds it
    Refuse,     // answer earlyErrorAnswer(failure()) and close
    Close,      // close without a word
  };
  struct Step {
    Action action = Action::NeedBytes;
    size_t consumed = 0;  // bytes of the input used up: drop them
  };

  // The connection's received bytes not used yet, and whether its input has ended (the client
  // closed, or reading failed with `readError`).
  Step next(std::string_view received, bool inputEnded, bool readError);

  // Valid after Serve, until answered(); the caller may move the request out.
  Request& request() { return reader_->request(); }
  ReadFailure failure() const { return failure_; }
  // Whether the refusal also half-closes and pauses before the close.
  bool refusalClosesSlowly() const { return failure_ == ReadFailure::HeaderTooLarge; }

  // The request that Serve gave has been answered and the connection is kept.
  void answered(bool wasPost);
  // Between requests, nothing of a head held.
  bool idle() const { return !reader_; }

 private:
  std::unique_ptr<RequestReader> reader_;
  ReadFailure failure_ = ReadFailure::None;
  bool awaitingNext_ = false;  // a request was answered; the next has not begun
  bool lastWasPost_ = false;
};

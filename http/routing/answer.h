// The answer under construction, as handlers use it. The front implements it (OutgoingAnswer):
// the head is committed at the first write that does not fit the 2,048-byte response buffer, or
// when the handler returns; what follows is laid out for the connection's loop to send.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/descriptor.h"
#include "base/error.h"
#include "http/protocol/header_fields.h"
#include "http/protocol/request.h"

struct WriteResult {
  int64_t taken = 0;  // body bytes accepted
  Error err;
};

class Answer {
 public:
  virtual ~Answer() = default;

  // Readable and changeable until the head is committed.
  virtual HeaderFields& header() = 0;
  // Fixes the status code; only the first call counts.
  virtual void setStatus(int status) = 0;
  // Body bytes. Fails once a write to the client has failed, when the status admits no body, or
  // beyond a declared "Content-Length". For HEAD the bytes are accepted and dropped.
  virtual WriteResult write(std::string_view bytes) = 0;
  // The same for bytes the handler has made in full and gives away (a listing, a page): the
  // answer keeps them until they are sent, without a copy, and the handler never waits for the
  // client to take them.
  virtual WriteResult writeMoved(std::string&& bytes) { return write(bytes); }
  // `length` body bytes of an open file from `offset`, as write() would take them. A small piece
  // is read at once; a larger one is sent from the file as the client takes it (the front keeps
  // a descriptor of its own), so the caller may close `fd` when it returns. A file found shorter
  // than the range cuts the answer off there.
  virtual WriteResult sendFile(int fd, int64_t offset, int64_t length) = 0;
  // The same from a descriptor the answer may share rather than copy: it keeps `file` open
  // until the range has been sent.
  virtual WriteResult sendFile(const std::shared_ptr<const Descriptor>& file, int64_t offset,
                               int64_t length) {
    return sendFile(file->get(), offset, length);
  }

  // What the answer was, for the front's counts (when it keeps any): the router sets the tag of
  // the route that took the request, a handler may add a mark of its own. Neither changes a
  // byte of the answer.
  void setRouteTag(uint8_t tag) { routeTag_ = tag; }
  void setMark(uint8_t mark) { mark_ = mark; }
  uint8_t routeTag() const { return routeTag_; }
  uint8_t mark() const { return mark_; }

 private:
  uint8_t routeTag_ = 0;  // 0: no route's handler answered
  uint8_t mark_ = 0;      // 0: none
};

using Handler = std::function<void(Answer&, const Request&)>;

// Plain-text error answer: drops "Content-Length", sets the text type and "nosniff", sends
// `status` and writes `text` and a line feed.
void answerPlainError(Answer& a, int status, std::string_view text);
// The plain-text error answer 404 "404 page not found".
void answerNotFound(Answer& a);

// The response under construction, as handlers use it. The front implements it over a
// connection; the header is committed at the first write that does not fit the 2,048-byte
// response buffer, or when the handler returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "http/header_fields.h"
#include "http/request.h"

struct WriteResult {
  int64_t taken = 0;  // body bytes accepted
  Error err;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Readable and changeable until the header is committed.
  virtual HeaderFields& header() = 0;
  // Fixes the status code; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Body bytes. Fails once a write to the connection has failed, when the status admits no body,
  // or beyond a declared "Content-Length". For HEAD the bytes are accepted and dropped.
  virtual WriteResult write(std::string_view bytes) = 0;
  // `length` body bytes of an open file from `offset`, as write() would take them, sent from the
  // page cache straight to the socket where the framing allows. Stops early on a short file.
  virtual WriteResult sendFile(int fd, int64_t offset, int64_t length) = 0;

  // Plain-text error response: drops "Content-Length", sets the text type and "nosniff",
  // sends `status` and writes `text` and a line feed.
  void plainError(int status, std::string_view text);
  void notFound() { plainError(404, "404 page not found"); }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Reason phrase of a status code ("" for codes this service never sends).
std::string_view reasonPhrase(int status);

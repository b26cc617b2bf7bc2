// Reads a request's line and header section from bytes, knowing nothing of sockets. The caller
// feeds the growing buffer; complete lines are checked as they arrive, so a malformed request
// line is refused without waiting for the rest. While the head is unfinished the reader keeps
// only positions, never a copy of what it has checked: the fields are gathered once, when the
// empty line arrives.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/protocol/request.h"

// At most this many bytes are read for one request's line and header section.
inline constexpr size_t kHeaderReadLimit = 1048576 + 4096;

enum class ReadFailure {
  None,
  HeaderTooLarge,               // 431
  UnsupportedTransferEncoding,  // 501
  UnsupportedVersion,           // 505
  MissingHost,                  // 400 with reason text
  MalformedHost,                // 400 with reason text
  InvalidHeaderName,            // 400 with reason text
  Malformed,                    // plain 400
};

enum class ReadStatus { NeedMore, Done, Failed };

class RequestReader {
 public:
  // Looks at `buf` (all bytes of this request received so far, from its first byte). Returns
  // Done with the request filled and consumed() the length of the head, NeedMore, or Failed
  // with failure(). Call again with the same bytes plus more after NeedMore.
  ReadStatus feed(std::string_view buf);
  // The client ended the connection after `buf`: returns Failed (plain 400) for a started head.
  ReadFailure endOfInput(std::string_view buf) const;

  const Request& request() const { return req_; }
  Request& request() { return req_; }
  size_t consumed() const { return consumed_; }
  ReadFailure failure() const { return failure_; }

 private:
  ReadStatus fail(ReadFailure f) {
    failure_ = f;
    return ReadStatus::Failed;
  }
  bool parseRequestLine(std::string_view line);
  bool checkHeaderLine(std::string_view line);
  void gatherFields(std::string_view section);
  ReadFailure finish();

  Request req_;
  size_t fieldsStart_ = 0;  // where the header section begins
  size_t pos_ = 0;          // start of the first line not yet checked
  size_t searched_ = 0;     // bytes already known to hold no line end
  size_t consumed_ = 0;
  bool haveRequestLine_ = false;
  bool blankInName_ = false;
  ReadFailure failure_ = ReadFailure::None;
};

// The bytes of the answer written straight to the connection for a failed read.
std::string_view earlyErrorAnswer(ReadFailure failure);

// Parses a request target into path, raw path and raw query; false when it is no valid URI.
bool parseRequestTarget(std::string_view method, std::string_view target, Request& req);

// Reads a connection's request heads from the bytes it receives, knowing nothing of sockets: one
// call with what has arrived says whether a request is complete (taken apart: line, target,
// fields, how its body is framed), more bytes are needed, an early answer is owed, or the
// connection ends quietly. Between requests it waits for the next one's first bytes and skips
// the stray line ends old clients send after a POST body. Complete lines are checked as they
// arrive, so a malformed request line is refused without waiting for the rest; while a head is
// unfinished only positions are kept, and the fields are gathered once, at the empty line.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "http/protocol/early_answer.h"
#include "http/protocol/request.h"

// At most this many bytes are read for one request's line and header section.
inline constexpr size_t kHeaderReadLimit = 1048576 + 4096;

struct HeadRead {
  enum class Kind {
    NeedBytes,    // wait for more bytes
    Request,      // a head is complete: RequestReader::request() holds it
    EarlyAnswer,  // send `early`, then end the connection as it says
    Close,        // close without a word
  };
  Kind kind = Kind::NeedBytes;
  size_t consumed = 0;  // bytes of the input used up: drop them
  ReadFailure failure = ReadFailure::None;
  EarlyAnswer early;  // for Kind::EarlyAnswer
};

class RequestReader {
 public:
  // `received`: the connection's bytes not used yet; `inputEnded`: the client closed, or
  // reading failed (`readError`). After NeedBytes, call again with the same bytes plus more.
  HeadRead read(std::string_view received, bool inputEnded, bool readError);

  // Valid after Kind::Request, until expectNext() or takeRequest().
  Request& request() { return *req_; }
  // The request read (after Kind::Request): the reader holds none until the next head begins.
  std::unique_ptr<Request> takeRequest() { return std::move(req_); }
  // The request read last has been answered and the connection is kept.
  void expectNext(bool afterPost);
  // Between requests, nothing of a head held.
  bool idle() const { return !begun_; }

 private:
  enum class Status { NeedMore, Done, Failed };
  Status fail(ReadFailure f) {
    failure_ = f;
    return Status::Failed;
  }
  size_t skipBeforeHead(std::string_view received) const;
  void begin();
  Status feed(std::string_view buf);
  bool parseRequestLine(std::string_view line);
  bool checkHeaderLine(std::string_view line);
  // What the checks after the header section need of its fields.
  struct FieldFacts {
    size_t hosts = 0, encodings = 0, lengths = 0;
    std::string_view host, encoding, length;  // the first of each
    bool lengthsDiffer = false;               // Content-Length values that are not the same
  };
  static bool noteField(std::string_view name, std::string_view value, FieldFacts& facts);
  void gatherFields(std::string_view section, FieldFacts& facts);
  ReadFailure finish(const FieldFacts& facts);
  ReadFailure decideBody(const FieldFacts& facts);

  std::unique_ptr<Request> req_;  // while a head is read
  size_t fieldsStart_ = 0;        // where the header section begins
  size_t pos_ = 0;                // start of the first line not yet checked
  size_t searched_ = 0;           // bytes already known to hold no line end
  size_t consumed_ = 0;
  bool haveRequestLine_ = false;
  bool blankInName_ = false;
  ReadFailure failure_ = ReadFailure::None;
  bool begun_ = false;         // a head is being read
  bool awaitingNext_ = false;  // a request was answered; the next has not begun
  bool lastWasPost_ = false;
};

// Parses a request target into path, raw path and raw query; false when it is no valid URI.
bool parseRequestTarget(std::string_view method, std::string_view target, Request& req);

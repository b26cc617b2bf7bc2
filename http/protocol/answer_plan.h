// How an answer is framed and whether its connection stays: one pure decision from the
// request's facts, the status, the handler's fields and what is known of the body, taken when
// the answer's head is committed.
#pragma once

#include <cstdint>
#include <string_view>

// How the receiver learns where the answer's body ends.
enum class Framing { None, Length, Chunked, UntilClose };

// What becomes of the connection after the answer.
enum class Fate { Keep, Close, HalfCloseThenClose };

// The request body as far as the front knows it when the head is committed.
enum class UnreadBody {
  None,      // none was declared, or it has been read to its end
  Unread,    // declared and not read yet
  TooLarge,  // too large to read before answering
  Broken,    // reading it failed (a malformed chunk, the client went away)
};

struct AnswerFacts {
  // The request.
  bool http11 = true;           // HTTP/1.1 or later
  bool head = false;            // method HEAD
  bool keepAliveAsked = false;  // "keep-alive" among the Connection tokens
  bool closeAsked = false;      // "close" among the Connection tokens
  bool expectContinue = false;  // "100-continue" with a declared body, its reading unfinished
  bool ambiguousFraming = false;
  UnreadBody body = UnreadBody::None;
  // The answer.
  int status = 200;
  bool handlerLengthField = false;      // the handler set a Content-Length field
  int64_t handlerLength = -1;           // ... valid when the status was sent
  bool handlerEncoding = false;         // the handler set Transfer-Encoding
  bool handlerConnection = false;       // the handler set a Connection field
  bool handlerConnectionClose = false;  // ... whose value is exactly "close"
  bool handlerCloseToken = false;       // ... which holds the token "close"
  bool closeSlowlyAsked = false;        // the front's own answer met too large a body
  // What the handler has written.
  bool handlerDone = false;  // the handler returned: the buffer holds the whole body
  int64_t buffered = 0;      // body bytes in the response buffer
};

struct AnswerPlan {
  // The body must be read and discarded before anything is sent; ask again with the outcome.
  bool drainFirst = false;
  Framing framing = Framing::None;
  int64_t length = -1;           // for Framing::Length
  bool frontSetsLength = false;  // the front writes "Content-Length: <length>"
  std::string_view connection;   // "Connection" value the front adds: "", "keep-alive", "close"
  bool dropHandlerConnection = false;
  Fate fate = Fate::Keep;  // provided the body is written as declared and no write fails
};

bool statusAllowsBody(int status);

AnswerPlan planAnswer(const AnswerFacts& facts);

// After the answer: the fate of the connection given what happened while it was written.
Fate connectionFate(const AnswerPlan& plan, bool wroteAsDeclared, bool writeFailed,
                    bool bodyLeftUnread);

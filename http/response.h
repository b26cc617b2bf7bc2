// The answer under construction over a connection. Body bytes collect in the one 2,048-byte
// response buffer; when a write does not fit, or the handler returns, the head is committed
// (framing and the connection's fate come from planAnswer) and bytes go to the socket framed,
// the head travelling with the first of them.
#pragma once

#include <string>

#include "http/answer.h"
#include "http/answer_plan.h"
#include "http/connection.h"
#include "http/request_body.h"

class Response final : public Answer {
 public:
  static constexpr size_t kBufferSize = 2048;
  // File pieces up to this size are read and sent with the head instead of spliced.
  static constexpr size_t kSmallFile = 16384;

  Response(Connection& conn, const Request& req, RequestBody& body, bool expectContinue);

  HeaderFields& header() override { return header_; }
  void sendStatus(int status) override;
  WriteResult write(std::string_view bytes) override;
  WriteResult sendFile(int fd, int64_t offset, int64_t length) override;

  // After the handler returned: commits, sends the rest and ends a chunked body.
  void finish();
  // After a handler failure: what was committed goes out, the answer stays unfinished.
  void abandon();
  // What becomes of the connection, once finished.
  Fate fate() const;

  // For the front's own answer to "OPTIONS *" that met too large a body.
  void closeSlowlyAfterwards() { closeSlowlyAsked_ = true; }

 private:
  bool bodyAllowed() const { return statusAllowsBody(status_); }
  void commit();
  // Sends what is pending (the head, a chunk's line end) and `bytes` as body, framed.
  WriteResult sendSmallFile(int fd, int64_t offset, size_t length);
  bool passOn(std::string_view bytes, bool more = false);
  WriteResult checkWrite(int64_t length);

  Connection& conn_;
  const Request& req_;
  RequestBody& body_;
  HeaderFields header_;
  std::string buf_;      // the response buffer
  std::string pending_;  // committed bytes not sent yet: they precede the next body bytes
  AnswerPlan plan_;
  int status_ = 0;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  bool isHead_;
  bool expectContinue_;
  bool committed_ = false;
  bool handlerDone_ = false;
  bool closeSlowlyAsked_ = false;
  bool bodyBroken_ = false;
};

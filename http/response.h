// The response under construction over a connection: collects up to 2,048 body bytes, commits
// the header when they overflow or the handler returns, and frames the body.
#pragma once

#include <string>

#include "http/connection.h"
#include "http/request_body.h"
#include "http/response_writer.h"

class Response final : public ResponseWriter {
 public:
  static constexpr size_t kBufferSize = 2048;

  Response(Connection& conn, const Request& req, RequestBody& body, bool expectContinue);

  HeaderFields& header() override { return header_; }
  void writeHeader(int status) override;
  WriteResult write(std::string_view bytes) override;
  WriteResult sendFile(int fd, int64_t offset, int64_t length) override;

  // After the handler returned: commits, sends the rest, ends a chunked body, flushes.
  void finish();
  // Whether the connection can carry another request, and whether closing it must be a
  // half-close followed by a pause (so the client reads the answer before a reset).
  bool keepConnection() const;
  bool closeSlowly() const { return closeSlowly_; }

  // The front's own answers need these.
  void setCloseAfterReply() { closeAfterReply_ = true; }
  void setCloseSlowly() { closeSlowly_ = true; }

 private:
  bool bodyAllowed() const;
  void commit();
  bool writeFramed(std::string_view bytes);
  WriteResult checkWrite(int64_t length);

  Connection& conn_;
  const Request& req_;
  RequestBody& body_;
  HeaderFields header_;
  std::string& buf_;  // the connection's, reused from answer to answer
  int status_ = 0;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  bool isHead_;
  bool expectContinue_;
  bool committed_ = false;
  bool handlerDone_ = false;
  bool chunking_ = false;
  bool closeAfterReply_ = false;
  bool closeSlowly_ = false;
  bool bodyBroken_ = false;
};

// The answer under construction, as the front implements it. Body bytes collect in the one
// 2,048-byte response buffer; when a write does not fit, or the handler returns, the head is
// committed (framing and the connection's fate come from planAnswer, its bytes from
// appendAnswerHead) and everything after it is handed to the send queue, framed, for the event
// loop to send; the queue reads the files. Nothing here waits, except a handler that copies in
// more plain bytes than the queue allows, or sends a file range while no descriptor is left
// (the range is then read in pieces): it waits in poll() for the client like any slow handler,
// which bounds what one answer holds in memory. Bytes handed over whole (writeMoved) never wait.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "http/front/send_queue.h"
#include "http/front/socket.h"
#include "http/protocol/answer_plan.h"
#include "http/protocol/request_body.h"
#include "http/routing/answer.h"

// Reads and drops the body bytes that have arrived, as `discard` allows; true once it is done,
// false while it waits for more bytes (socket.readable is then clear).
bool discardArrived(Socket& socket, RequestBody& body, BodyDiscard& discard);

class OutgoingAnswer final : public Answer {
 public:
  static constexpr size_t kBufferSize = 2048;
  // File pieces up to this size are read at once and queued as bytes, so a small file leaves
  // with its head in one send; larger ones are queued as ranges of the open file.
  static constexpr size_t kSmallFile = 16384;
  // Plain bytes copied into the queue beyond this make the handler wait until the client has
  // taken some.
  static constexpr size_t kQueueLimit = 256 * 1024;

  OutgoingAnswer(Socket& socket, const Request& req, RequestBody& body, bool expectContinue);
  ~OutgoingAnswer() override;
  OutgoingAnswer(const OutgoingAnswer&) = delete;
  OutgoingAnswer& operator=(const OutgoingAnswer&) = delete;

  HeaderFields& header() override { return header_; }
  void setStatus(int status) override;
  WriteResult write(std::string_view bytes) override;
  WriteResult writeMoved(std::string&& bytes) override;
  WriteResult sendFile(int fd, int64_t offset, int64_t length) override;
  WriteResult sendFile(const std::shared_ptr<const Descriptor>& file, int64_t offset,
                       int64_t length) override;

  // After the handler returned: commits, queues the rest and ends a chunked body.
  void finish();
  // After a handler failure: what was committed stays queued, the answer unfinished.
  void abandon();
  // Where the handler's log lines are held: written before the answer's first byte when the
  // handler must wait for the client to take some.
  void setLogLines(LogBatch& lines) { logLines_ = &lines; }
  // The interim "100 Continue" has gone before the handler ran: the body is on its way.
  void continueSent() { expectContinue_ = false; }
  // For the front's own answer to "OPTIONS *" that met too large a body.
  void endWithHalfClose() { closeSlowlyAsked_ = true; }

  // The head waits until the unread request body has been drained (the answer's keeping of the
  // connection depends on it).
  bool headWaiting() const { return drain_.has_value(); }
  // Drains what has arrived; renders the head once the body's fate is known.
  void continueDrain();
  SendQueue& queue() { return queue_; }
  // The status fixed so far (0: none yet).
  int status() const { return status_; }
  // Body bytes the handler wrote and the answer carries (none for HEAD).
  int64_t bodyBytes() const { return isHead_ ? 0 : written_; }
  // What becomes of the connection once everything queued has been sent.
  Fate fate() const;

 private:
  bool bodyAllowed() const { return statusAllowsBody(status_); }
  WriteResult checkWrite(int64_t length);
  void gatherFacts();
  void commit();
  void renderHead(const HeaderFields& fields);
  // Queues body bytes framed, as the plan says.
  void queueBody(std::string_view bytes);
  // Either form of sendFile: `shared`, when given, is the descriptor of `fd`.
  WriteResult sendFrom(int fd, const std::shared_ptr<const Descriptor>* shared, int64_t offset,
                       int64_t length);
  WriteResult queueSmallFile(int fd, int64_t offset, size_t length);
  WriteResult queueFileRange(int fd, const std::shared_ptr<const Descriptor>* shared,
                             int64_t offset, int64_t length);
  // The handler waits while the queue holds more than it allows.
  void waitForRoom();

  Socket& socket_;
  const Request& req_;
  RequestBody& body_;
  HeaderFields header_;
  std::string buf_;  // the response buffer
  SendQueue queue_;
  AnswerFacts facts_;
  AnswerPlan plan_;
  std::optional<BodyDiscard> drain_;
  std::unique_ptr<HeaderFields> waitingFields_;  // the head's fields as committed, while it waits
  LogBatch* logLines_ = nullptr;
  Error writeError_;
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

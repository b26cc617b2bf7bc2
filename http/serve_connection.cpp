#include "http/serve_connection.h"

#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "http/handler_failure.h"
#include "http/request_body.h"
#include "http/request_reader.h"
#include "http/response.h"

namespace {
constexpr int64_t kMaxDrainAfterAnswer = 262144;
constexpr int64_t kMaxOptionsBody = 4096;
// A kept connection waits for this many bytes before reading the next request.
constexpr size_t kNextRequestBytes = 4;

// The client gets the end of the stream and half a second to read the answer before the close,
// instead of a reset that could destroy the answer on its way.
void halfCloseThenClose(Connection& conn) {
  conn.shutdownWrite();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// Answers for the request target "*".
void answerAsterisk(Response& resp, const Request& req, RequestBody& body, Connection& conn,
                    bool expectContinue) {
  if (req.method != "OPTIONS") {
    if (req.speaksHttp11()) resp.header().set("Connection", "close");
    resp.sendStatus(400);
    return;
  }
  resp.header().set("Content-Length", "0");
  if (body.declared()) {
    if (expectContinue) conn.send({"HTTP/1.1 100 Continue\r\n\r\n"});
    int64_t read = body.discard(kMaxOptionsBody + 1);
    if (read > kMaxOptionsBody) {
      resp.header().set("Connection", "close");
      resp.closeSlowlyAfterwards();
    }
  }
  resp.sendStatus(200);
}

// The body of a "100-continue" request is not drained before the answer, which closes the
// connection. Afterwards a bounded part of it is still read so the client sees the answer
// rather than a reset; a body too large for that ends with a half-close and a pause.
bool continueBodyLeftPartlyUnread(RequestBody& body) {
  if (!body.declared() || body.ended() || body.failed()) return false;
  if (body.remainingDeclared() >= kMaxDrainAfterAnswer) return true;
  int64_t read = body.discard(kMaxDrainAfterAnswer);
  return read >= kMaxDrainAfterAnswer && !body.ended();
}

// Whether the request holds an "Expect" field with something other than "100-continue".
bool unmetExpectation(const Request& req) {
  if (req.header.hasToken("Expect", "100-continue")) return false;
  for (auto v : req.header.values("Expect"))
    if (!v.empty()) return true;
  return false;
}

// Routes and answers one request; whether the connection can carry another.
bool answerRequest(Connection& conn, Request& req, const Handler& root) {
  RequestBody body(conn, req);
  const bool expectContinue =
      req.header.hasToken("Expect", "100-continue") && req.speaksHttp11() && body.declared();
  Response resp(conn, req, body, expectContinue);

  if (unmetExpectation(req)) {
    resp.header().set("Connection", "close");
    resp.sendStatus(417);
  } else if (req.target == "*") {
    answerAsterisk(resp, req, body, conn, expectContinue);
  } else {
    try {
      root(resp, req);
    } catch (const std::exception& e) {
      logHandlerFailure(conn.remoteAddr(), e.what());
      resp.abandon();
      return false;
    } catch (...) {
      logHandlerFailure(conn.remoteAddr(), "unknown exception");
      resp.abandon();
      return false;
    }
  }
  resp.finish();

  Fate fate = resp.fate();
  if (fate == Fate::Keep) return true;
  if (fate == Fate::HalfCloseThenClose || (expectContinue && continueBodyLeftPartlyUnread(body)))
    halfCloseThenClose(conn);
  return false;
}

// Old clients send a stray line end after a POST body.
void skipStrayLineEnds(Connection& conn) {
  std::string_view b = conn.buffered();
  size_t skip = 0;
  while (skip < 4 && skip < b.size() && (b[skip] == '\r' || b[skip] == '\n')) ++skip;
  conn.consume(skip);
}
}  // namespace

Progress serveArrived(Connection& conn, const Handler& root,
                      const std::function<void()>& beforeBlocking) {
  for (;;) {
    if (!conn.reader) {
      if (conn.awaitingNext) {
        if (conn.buffered().size() < kNextRequestBytes)
          return conn.inputEnded() ? Progress::Finished : Progress::NeedBytes;
        conn.awaitingNext = false;
        if (conn.lastWasPost) skipStrayLineEnds(conn);
      }
      conn.reader = std::make_unique<RequestReader>();
    }
    RequestReader& reader = *conn.reader;
    ReadStatus status = reader.feed(conn.buffered());
    if (status == ReadStatus::NeedMore) {
      if (!conn.inputEnded()) return Progress::NeedBytes;
      ReadFailure f = reader.endOfInput(conn.buffered());
      // Closed between requests, or reading failed: no answer.
      if (conn.readError() || f == ReadFailure::None) return Progress::Finished;
      if (beforeBlocking) beforeBlocking();
      conn.send({earlyErrorAnswer(f)});
      return Progress::Finished;
    }
    if (beforeBlocking) beforeBlocking();
    if (status == ReadStatus::Failed) {
      conn.send({earlyErrorAnswer(reader.failure())});
      if (reader.failure() == ReadFailure::HeaderTooLarge) halfCloseThenClose(conn);
      return Progress::Finished;
    }
    std::unique_ptr<RequestReader> done = std::move(conn.reader);
    conn.consume(done->consumed());
    Request& req = done->request();
    if (!answerRequest(conn, req, root)) return Progress::Finished;
    conn.lastWasPost = req.method == "POST";
    conn.awaitingNext = true;
  }
}

void serveConnection(Connection& conn, const Handler& root) {
  while (serveArrived(conn, root, nullptr) == Progress::NeedBytes) {
    conn.releaseIdleMemory();
    conn.receive();  // the end of the input is seen by the next round
  }
}

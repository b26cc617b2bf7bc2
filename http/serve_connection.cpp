#include "http/serve_connection.h"

#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "base/log.h"
#include "http/request_body.h"
#include "http/request_reader.h"
#include "http/response.h"

namespace {
constexpr int64_t kMaxDrainAfterAnswer = 262144;
constexpr int64_t kMaxOptionsBody = 4096;
constexpr size_t kMaxTrace = 65536;

void closeSlowly(Connection& conn) {
  conn.flush();
  conn.shutdownWrite();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// Answers for the request target "*".
void answerAsterisk(Response& resp, const Request& req, RequestBody& body, Connection& conn,
                    bool expectContinue) {
  if (req.method != "OPTIONS") {
    if (req.atLeast(1, 1)) resp.header().set("Connection", "close");
    resp.writeHeader(400);
    return;
  }
  resp.header().set("Content-Length", "0");
  if (body.declared()) {
    if (expectContinue) {
      conn.write("HTTP/1.1 100 Continue\r\n\r\n");
      conn.flush();
    }
    int64_t read = body.discard(kMaxOptionsBody + 1);
    if (read > kMaxOptionsBody) {
      resp.header().set("Connection", "close");
      resp.setCloseAfterReply();
      resp.setCloseSlowly();
    }
  }
  resp.writeHeader(200);
}

// The body of a "100-continue" request is not drained before the answer, which closes the
// connection. Afterwards a bounded part of it is still read so the client sees the answer
// rather than a reset; a body too large for that ends with a half-close and a pause.
bool continueBodyNeedsSlowClose(RequestBody& body) {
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
}  // namespace

void logHandlerFailure(const std::string& remoteAddr, std::string_view what) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string trace;
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && trace.size() < kMaxTrace; ++i)
      trace.append(symbols[i]).push_back('\n');
    std::free(symbols);
  }
  if (trace.size() > kMaxTrace) trace.resize(kMaxTrace);
  logf("http: panic serving %v: %v\n%s", remoteAddr, what, trace);
}

void serveConnection(Connection& conn, const Handler& root) {
  bool lastWasPost = false;
  for (;;) {
    if (lastWasPost) {
      // Old clients send a stray line end after a POST body.
      std::string_view b = conn.buffered();
      size_t skip = 0;
      while (skip < 4 && skip < b.size() && (b[skip] == '\r' || b[skip] == '\n')) ++skip;
      conn.consume(skip);
    }

    RequestReader reader;
    ReadStatus status;
    while ((status = reader.feed(conn.buffered())) == ReadStatus::NeedMore) {
      if (conn.receive()) continue;
      if (conn.readError()) return;
      ReadFailure f = reader.endOfInput(conn.buffered());
      if (f == ReadFailure::None) return;  // closed between requests
      conn.write(earlyErrorAnswer(f));
      conn.flush();
      return;
    }
    if (status == ReadStatus::Failed) {
      conn.write(earlyErrorAnswer(reader.failure()));
      if (reader.failure() == ReadFailure::HeaderTooLarge) {
        closeSlowly(conn);
      } else {
        conn.flush();
      }
      return;
    }
    conn.consume(reader.consumed());

    Request& req = reader.request();
    req.remoteAddr = conn.remoteAddr();
    RequestBody body(conn, req);
    const bool expectContinue =
        req.header.hasToken("Expect", "100-continue") && req.atLeast(1, 1) && body.declared();
    Response resp(conn, req, body, expectContinue);

    if (unmetExpectation(req)) {
      resp.header().set("Connection", "close");
      resp.writeHeader(417);
    } else if (req.target == "*") {
      answerAsterisk(resp, req, body, conn, expectContinue);
    } else {
      try {
        root(resp, req);
      } catch (const std::exception& e) {
        logHandlerFailure(conn.remoteAddr(), e.what());
        conn.flush();
        return;
      } catch (...) {
        logHandlerFailure(conn.remoteAddr(), "unknown exception");
        conn.flush();
        return;
      }
    }
    resp.finish();

    if (!resp.keepConnection()) {
      if (resp.closeSlowly() || (expectContinue && continueBodyNeedsSlowClose(body)))
        closeSlowly(conn);
      return;
    }
    lastWasPost = req.method == "POST";

    // Idle until the next request: the one place a connection waits between requests.
    conn.releaseIdleBuffers();
    if (!conn.waitFor(4)) return;
  }
}

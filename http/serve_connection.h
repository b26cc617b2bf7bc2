// Serving one connection: read a request, answer it, keep or close, wait for the next. The
// steps are written once and driven two ways: by a thread that blocks on one socket
// (serveConnection), or by a waiting room that calls serveArrived whenever bytes arrive.
#pragma once

#include <functional>

#include "http/answer.h"
#include "http/connection.h"

enum class Progress {
  NeedBytes,  // waiting for more bytes of a request
  Finished,   // the connection is done: close it
};

// Serves, in order, every request whose head is among the connection's received bytes, and
// handles the end of its input. `beforeBlocking` runs before any step that may block (reading
// a body, the handler, sending the answer), so a caller that waits on many connections can put
// another thread in its place first.
Progress serveArrived(Connection& conn, const Handler& root,
                      const std::function<void()>& beforeBlocking);

// Serves one already-connected socket on the calling thread until the connection ends, with
// blocking reads. Used by tests and fuzzing over a socketpair; the server uses serveArrived.
void serveConnection(Connection& conn, const Handler& root);

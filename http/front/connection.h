// One connection as the event loop serves it: its socket, its head reader, and the answer in
// progress. What happens next is the connection machine's to say (http/protocol/
// connection_machine.h); the connection carries out each action and reports what came of it.
// advance() reads and answers as far as the bytes received allow, running the handler inline;
// send() passes the laid-out answer to the socket as far as it takes it. Neither comes back up
// into the other, and send() never waits for the client. advance() waits only inside a handler
// that writes more than its answer's queue allows to hold in memory (OutgoingAnswer::waitForRoom):
// it waits in poll() on its own thread, and the front's watch hands the loop to a spare meanwhile,
// so no other connection waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/log.h"
#include "http/front/call_batch.h"
#include "http/front/front_counts.h"
#include "http/front/socket.h"
#include "http/protocol/connection_machine.h"
#include "http/protocol/request_body.h"
#include "http/protocol/request_reader.h"
#include "http/routing/answer.h"

// The loop that runs a connection's handlers: told as each starts and returns, so that it can
// hand itself to a spare thread from one that takes too long, and asked where the handler's
// log lines go and which bodies are kept.
class HandlerHost {
 public:
  virtual ~HandlerHost() = default;
  // Returns the stamp of this handler's run, for handlerReturned.
  virtual uint64_t handlerStarting(class Connection& conn) = 0;
  // Where the handler's log lines are held meanwhile (see HoldLogLines): the loop writes them
  // with the other lines of its pass, after the pass's answers.
  virtual LogBatch& handlerLines() = 0;
  // False when the loop has been handed to another thread while the handler ran: this thread
  // no longer serves the loop, and the connection goes back to it. Its lines are written then.
  virtual bool handlerReturned(uint64_t stamp) = 0;
  // The requests whose body is read and kept before their handler runs.
  virtual const BodyKeeping& bodyKeeping() const = 0;
};

class Connection {
 public:
  // What the loop does with the connection next.
  enum class LoopStep {
    Wait,   // nothing to do until the socket's next event
    Ready,  // advance again
    Send,   // an answer is laid out: send it (its log lines follow, see EventLoop::sendAll)
    Close,  // done: delete it
    Pause,  // to half-close, and delete it after the pause, so the client can read the answer first
    Held,   // the loop was handed to another thread while the handler ran (see HandlerHost)
  };

  // `counts` (null: nothing is counted) are those of the loop that owns the connection; only its
  // runner counts, so a request is counted when its answer ends, not where its handler runs.
  Connection(int fd, const sockaddr* peer, socklen_t peerLength, LoopCounts* counts = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Socket& socket() { return socket_; }
  LoopStep advance(const Handler& root, HandlerHost& host);
  // Sends what the socket takes. When the answer's leading bytes were gathered (gatherSend) and
  // sent in a batch, `gatheredResult` is what that send returned, and the rest follows.
  LoopStep send(std::optional<ssize_t> gatheredResult = std::nullopt);
  // The answer's leading bytes gathered for a send made in a batch; false when there are none.
  bool gatherSend(GatheredSend& into);
  // Whether send() has something to do.
  bool hasOutput() const;
  // The end of the closing pause: what the client sent meanwhile is dropped, so the close that
  // follows is an orderly one.
  void endPause() { socket_.dropArrived(kDropAtClose); }
  // Between requests, or within a head, with nothing left to send.
  bool waitsForRequest() const { return machine_.state() == ConnState::Head; }

  // Kept by the loop that owns the connection (see EventLoop). prev and next, the loop's list
  // of its connections, change under the loop's mutex, from the thread that admits a connection
  // (the loop's runner, or any thread in tests) or the runner that frees one; the rest is
  // touched by the loop's runner alone.
  struct LoopPart {
    Connection* prev = nullptr;
    Connection* next = nullptr;
    uint32_t heldEvents = 0;  // events that came while its handler ran on a held thread
    bool held = false;
    bool inReady = false;           // on the loop's list of connections to advance
    bool inSending = false;         // ... or to send
    bool inPauses = false;          // ... or to delete once its closing pause is over
    bool writeEventsAsked = false;  // registered for the socket taking bytes again
  } loop;
  // Set by the thread that registers the connection before adding it to the loop's set; the
  // loop's first event for it reads it (the kernel orders the two threads; this makes the order
  // visible to the thread sanitizer too).
  std::atomic<bool> registered{false};

 private:
  // What the closing pause reads and drops at most in one go.
  static constexpr size_t kDropAtClose = 256 * 1024;
  struct Exchange;

  // Carries out `action` and those that follow it, up to one that the loop must see.
  LoopStep carryOut(ConnAction action, const Handler* root, HandlerHost* host);
  // Carries out an action that ends in an event for the machine.
  ConnEvent perform(ConnAction action, const Handler* root, HandlerHost* host);
  ConnEvent readHead(const BodyKeeping& keeping);
  ConnEvent runHandler(const Handler& root, HandlerHost& host);
  ConnEvent answerEarly();
  ConnEvent refuse(int status, bool sayClose);
  ConnEvent startAsteriskBody(bool interim);
  ConnEvent dropBody();
  ConnEvent startKeptBody(bool interim, int64_t limit);
  ConnEvent keepBody();
  ConnEvent answerAsterisk(bool closing);
  ConnEvent finishHead();
  ConnEvent endAnswer();
  ConnEvent keepConnection();
  ConnEvent startDrainAfter();
  // Counting, with counts_ set: body bytes sent so far, and the request's end.
  void countBodySent();
  void countEnded(bool whole);

  Socket socket_;
  LoopCounts* counts_;
  RequestReader reader_;
  std::unique_ptr<Exchange> exchange_;
  ConnectionMachine machine_;
};

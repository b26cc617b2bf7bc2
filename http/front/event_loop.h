// An event loop: one epoll set, the connections registered in it once for their whole lives,
// and one thread at a time that runs it, reading, answering and sending for all of them.
//
// Hand-over. A handler runs inline on the thread that runs the loop (the runner). When one runs
// for longer than a short limit (a slow disk, a client that does not read a huge answer), the
// front takes the loop from that thread (takeOver) and a spare thread runs it on, serving the
// loop's other connections. The held thread finishes its answer, gives the connection back
// (giveBack) and becomes a spare itself.
//
// Invariants:
// 1. One runner at a time. Only the runner waits on the set and touches the loop's own state:
//    the lists of connections to advance and to send, the pauses, the pass's log lines,
//    every connection's LoopPart but its links in the list of the loop's connections (prev,
//    next: those change under the mutex, from the thread that admits a connection as well as
//    from the runner that frees one), and what it writes for others to read: its pulse and its
//    counts (so a request is counted where its answer ends, never on a held thread). The turn
//    passes only through the handler stamp: takeOver succeeds only against the stamp of a
//    handler still running, and the thread that runs it then finds, when its handler returns,
//    that the stamp is no longer its own.
// 2. Events are never lost. A connection whose handler runs on a held thread is marked held;
//    its events are kept in its heldEvents meanwhile and applied when it is given back.
// 3. A connection is freed only by the runner, only when it is not held, never while it
//    waits out its closing pause (it is freed as the pause ends), and only after every event of
//    the batch it came in has been noted: a batch is noted whole before any connection is
//    advanced, so no event that a thread still holds can name a freed connection. Freeing takes
//    it off the lists it is still on (ready, this round's turns, sending, the loop's
//    connections), so no list names a freed connection either. The one exception is a
//    connection that never entered the set (admitting it failed, or the loop was closing): the
//    admitting thread deletes it, since no event can name it. Closing a connection's descriptor
//    takes it out of the set because no other process holds a duplicate of it: descriptors are
//    close-on-exec, and the tests that fork exec at once or serve a front of the child's own.
// 4. A loop accepts for itself. When its set reports the listening socket, the runner accepts
//    (see Acceptor) and admits the connection into this loop, or, when another loop holds fewer
//    connections, into that one (admit, which any thread may call). The socket's place in the
//    set is changed by the Acceptor alone, from any thread; a report of it that comes after it
//    was taken out is ignored there.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/loop_local.h"
#include "http/front/call_batch.h"
#include "http/front/connection.h"
#include "http/front/front_counts.h"
#include "http/front/loop_pulse.h"
#include "http/routing/answer.h"

class Acceptor;
class Front;

class EventLoop final : public HandlerHost {
 public:
  // The stamp of a loop whose runner has been taken over.
  static constexpr uint64_t kTaken = ~uint64_t{0};

  // `front` (may be null: a loop run by one thread alone, never handed over) is told when
  // handlers start; `root` answers every request that the front does not answer itself.
  static Error open(Front* front, const Handler* root, std::unique_ptr<EventLoop>& out);
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Before the first connection is admitted.
  void setRoot(const Handler* root) { root_ = root; }
  // Before the first connection is admitted: the counts its connections keep (null: none).
  void setCounts(LoopCounts* counts) { counts_ = counts; }
  // Passes finished and whether the runner waits for events now (see LoopPulse).
  PulseReading pulse() const { return pulse_.read(); }
  // Before the loop runs: the listening socket this loop accepts from when its set reports it.
  void setAcceptor(Acceptor* acceptor) { acceptor_ = acceptor; }
  // Any thread: takes over a connected socket that does not block, accepted elsewhere (tests,
  // fuzzing). After close() the connection is closed at once.
  void admit(int fd, const sockaddr* peer, socklen_t peerLength);
  // The runner, from its Acceptor: takes over a connection it has just accepted and reads it
  // in this pass (a client's request is mostly there by then).
  void admitAccepted(int fd, const sockaddr* peer, socklen_t peerLength);
  // The Acceptor, from any thread: puts the listening socket in the set (one waiting loop of
  // those that hold it is woken per connection) or takes it out.
  Error setListenerInSet(bool inSet);
  // Runs the loop on the calling thread until the loop is taken from it during a handler (it
  // returns the connection whose handler it ran, to be given back) or the loop is closed
  // (nullptr).
  Connection* run();
  // The held thread: the connection's answer is finished; the loop serves it again.
  void giveBack(Connection* conn);

  // The front's watch: the stamp of the handler running now (0 for none), and taking the loop
  // from its runner while that handler still runs.
  uint64_t handlerStamp() const { return stamp_.load(std::memory_order_seq_cst); }
  bool takeOver(uint64_t stamp);

  // Ends the loop: its runner returns, new connections are refused.
  void close();
  // The loop could not wait for events (not an interruption); the text says why.
  const Error& failure() const { return failure_; }
  // Any thread, without the lock: the connections the loop holds, as last changed.
  size_t connectionCount() const;

  uint64_t handlerStarting(Connection& conn) override;
  LogBatch& handlerLines() override;
  const BodyKeeping& bodyKeeping() const override;
  bool handlerReturned(uint64_t stamp) override;

 private:
  // Tests' way in (tests/support/front_seam.h): running a loop one wait at a time.
  friend struct EventLoopSeam;

  EventLoop(Front* front, const Handler* root, int epollFd, int wakeFd);
  // One wait of at most `timeoutMs` and what it brings, on a loop that one thread runs alone.
  void runOnce(int timeoutMs);
  // On a loop run by one thread alone, from that thread: whether every connection waits for a
  // request, with no answer in progress.
  bool allWaitForRequests() const;
  // Rounds of advancing and sending until nothing is ready; the held connection if the loop
  // was taken.
  Connection* servePass();
  // One round: each connection ready at its start advances once; the held one, if taken.
  Connection* serveTurns();
  void sendAll();
  void dispatch(Connection* conn, Connection::LoopStep step);
  void waitForEvents(int timeoutMs);
  void note(Connection* conn, uint32_t events);
  void takeReturned();
  void endPauses(std::chrono::steady_clock::time_point now);
  int msUntilNextPause() const;
  // What the pauses after a half-close are timed by: the clock, or a test's (see Front).
  std::chrono::steady_clock::time_point pauseNow() const;
  void askWriteEvents(Connection* conn);
  void pushReady(Connection* conn);
  // Takes a connection that has ended (closed, its pause over, or refused by the set) off the
  // loop's lists and deletes it, closing its socket.
  void deleteEnded(Connection* conn);
  // Links the connection into the loop and its set; null when closed or refused (then the
  // socket is closed).
  Connection* enlist(int fd, const sockaddr* peer, socklen_t peerLength);

  Front* front_;
  const Handler* root_;
  LoopCounts* counts_ = nullptr;
  Acceptor* acceptor_ = nullptr;  // also the mark of the listening socket's events
  int epollFd_;
  int wakeFd_;
  std::atomic<uint64_t> stamp_{0};
  std::atomic<bool> closing_{false};
  LoopPulse pulse_;  // written by the runner
  LoopLocal local_;  // what the loop's handlers keep, such as the files kept open

  // The runner's.
  uint64_t lastStamp_ = 0;
  Connection* inHandler_ = nullptr;
  // Connections ready to advance take turns first in, first out: the current round's (turn_,
  // from turnAt_ on) and those that became ready since (ready_), served in the next round,
  // after the set has been asked for new events.
  std::vector<Connection*> turn_;
  size_t turnAt_ = 0;
  std::vector<Connection*> ready_;
  std::vector<Connection*> sending_;
  // Connections given back, taken from returned_ by swapping, so neither list's room is lost.
  std::vector<Connection*> takenBack_;
  CallBatch calls_{CallBatch::Way::Ring};  // the sends of a round, made together
  std::vector<int> slots_;                 // where each connection's send stands in its batch
  std::deque<std::pair<std::chrono::steady_clock::time_point, Connection*>> pauses_;
  LogBatch passLog_;  // log lines of the pass's handlers, handed to the log after its answers
  LogQueue logQueue_;
  uint64_t logMark_ = 0;  // of the lines handed last
  Error failure_;

  mutable std::mutex mutex_;  // guards the rest
  Connection* first_ = nullptr;
  std::atomic<size_t> count_{0};  // changed with the list, read by any thread without the lock
  std::vector<Connection*> returned_;
};

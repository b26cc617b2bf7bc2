// The front's event loops and the threads that run them. Each loop accepts from the listening
// socket itself (see Acceptor) and serves what it admits for its whole life; one thread runs
// each loop at a time. A watch takes a loop from a thread whose handler has run for longer than
// a millisecond and hands it to a spare thread (see EventLoop), so no connection waits behind
// another's handler for longer than that. Spare threads are limited (FrontOptions::spares);
// those idle for a few seconds end.
//
// A boot query from its connection to its last byte, step by step (keep this true):
//  1. event_loop.cpp   waitForEvents: the set reports the listening socket.
//  2. acceptor.cpp     acceptInto: accept4, then the loop admits the connection (or hands it to
//                      the loop that holds fewest, when this one holds more).
//  3. event_loop.cpp   admitAccepted: a Connection in the set, ready at once.
//  4. event_loop.cpp   servePass, serveTurns: the connection's turn; advance().
//  5. connection.cpp   carryOut: the connection machine (protocol/connection_machine.cpp) names
//                      each action in turn. readHead: the socket's bytes (socket.cpp
//                      receiveArrived) go to the head reader (protocol/request_reader.cpp),
//                      which returns the request or an early answer in one call; the machine's
//                      requestEvent tells the request apart (the one look at "Expect").
//  6. connection.cpp   runHandler: the loop's handler stamp (event_loop.cpp handlerStarting),
//                      the log lines held for the pass (base/log.cpp), the root handler, then
//                      event_loop.cpp handlerReturned.
//  7. routing/router.cpp   the route by the sent path (route_path.cpp), the part below it.
//  8. boot/boot_handler.cpp   the kickstart looked up (base/path_clean.cpp, faccessat), two log
//                      lines (boot_log.cpp), the document (boot_answer_text.cpp) written.
//  9. outgoing_answer.cpp   write into the 2,048-byte buffer; finish: commit, the plan
//                      (protocol/answer_plan.cpp), the head (protocol/answer_head.cpp), all of it
//                      laid out in the send queue (send_queue.cpp).
// 10. connection.cpp   finishHead; the machine says Send, and advance() returns to the loop
//                      (event_loop.cpp): sendAll, then the round's log lines to the loop's
//                      queue (base/log.cpp), which the log's writer thread writes.
// 11. connection.cpp   send: send_queue.cpp sendTo, one send(2); the machine weighs the outcome
//                      (outcomeEvent: the fate from answer_plan.cpp) and keeps the connection,
//                      which waits for its next request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/descriptor.h"
#include "base/error.h"
#include "http/front/acceptor.h"
#include "http/front/event_loop.h"
#include "http/front/front_counts.h"
#include "http/front/loop_pulse.h"
#include "http/routing/answer.h"

class HandOverRule;
class StartedHandler;

// The cores this process may run on: a unit's CPUAffinity or a container's CPU set leaves fewer
// than the machine has, and a loop for each of the others would only wait for a turn.
int usableCores();

struct FrontOptions {
  int loops = 0;  // 0: usableCores()
  // Keep FrontCounts (metrics, the service manager's status line); off, nothing is counted.
  bool counting = false;
  // Threads beyond one per loop, for loops taken from a held thread (0: kSparesPerLoop for
  // each loop). When all are busy a taken loop waits for the first to come free.
  int spares = 0;
  // When set, each loop's ended requests are also told to the watcher it gives for the loop's
  // index (counting is then kept too).
  std::function<RequestWatcher*(size_t loop)> watcherOfLoop = nullptr;
  // The requests whose body the handler reads; by default none, and every body is dropped.
  BodyKeeping keptBodies = {};
};

// A held thread waits for a slow disk or for a client that its handler writes to faster than it
// reads. A few per loop let slow reads overlap; more would only add stacks and scheduling.
inline constexpr int kSparesPerLoop = 4;

class Front : public std::enable_shared_from_this<Front> {
 public:
  // Opens the loops' epoll sets (done with the listener, so that serving needs no descriptor
  // that a process at its limit of open files could be refused later).
  static Error open(const FrontOptions& options, std::shared_ptr<Front>& out);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Before start: the listening socket (not blocking) that the loops accept from, named in
  // errors as `addressText`. It closes with the front, once no loop can touch it any more.
  void listenOn(Descriptor fd, std::string addressText);
  // After listenOn: accepting, served by acceptConnections.
  Acceptor& acceptor() { return *acceptor_; }
  const Acceptor& acceptor() const { return *acceptor_; }
  // Starts a thread for each loop and the watch; `root` answers every request that the front
  // does not answer itself.
  Error start(std::shared_ptr<const Handler> root);
  // Deals a connection accepted elsewhere (fuzzing over socket pairs) to a loop.
  void admit(int fd, const sockaddr* peer, socklen_t peerLength);
  // Ends serving: loops stop, threads end, connections close once no thread holds them.
  void close();
  // After close(): whether every thread ended within `limit` (tests wait for this before they
  // fork).
  bool threadsEndedWithin(std::chrono::milliseconds limit) const;
  // Set when a loop could not go on; `onFailure` (set before start) is called once then.
  Error failure() const;
  void onFailure(std::function<void()> f) { onFailure_ = std::move(f); }

  // From the loops.
  void handlerStarted(EventLoop& loop, uint64_t stamp);
  // The time the pauses after a half-close are measured in: the steady clock in service.
  std::chrono::steady_clock::time_point pauseNow() const;
  void loopFailed(const Error& err);

  size_t threadCount() const { return static_cast<size_t>(threads_.load()); }
  // Connections held by the loops now.
  size_t connectionCount() const;
  // The counts, when the options asked for them; null otherwise.
  const BodyKeeping& bodyKeeping() const { return options_.keptBodies; }
  const FrontCounts* counts() const { return counts_.get(); }
  FrontCounts* counts() { return counts_.get(); }

  // Liveness, for a service manager's watchdog: the serving thread's pulse, then every event
  // loop's. A loop taken from its thread during a slow handler goes on beating on a spare
  // thread; one left without a thread does not. The loops accept, so theirs show accepting
  // alive; the serving thread's shows the one that times the pauses of accepting.
  std::vector<PulseReading> pulses() const;
  // The serving thread's (the caller of acceptConnections), written by it alone.
  LoopPulse& acceptPulse() { return acceptPulse_; }

 private:
  friend class StartedHandler;
  // Tests' way in (tests/support/front_seam.h): a hand-over rule and a pause clock.
  friend struct FrontSeam;

  explicit Front(const FrontOptions& options) : options_(options) {}
  bool startThread(void* (*main)(void*), EventLoop* loop);
  static void* workerMain(void* arg);
  static void* watchMain(void* arg);
  void work(EventLoop* loop);
  void watch();
  // Takes the loop from the thread whose handler `stamp` still runs and hands it to a spare.
  bool takeLoop(EventLoop& loop, uint64_t stamp);
  // The loop taken from its runner goes to a spare thread, or a new one.
  void handToSpare(EventLoop& loop);
  // A thread that runs loops, idle or not, found none to run (nullptr) and ends; counted out.
  EventLoop* awaitLoop();
  void workerEnded();

  FrontOptions options_;
  std::shared_ptr<HandOverRule> rule_;  // null in service
  // Null in service: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> pauseClock_;
  std::shared_ptr<const Handler> root_;
  // Before the loops: their connections count into it until the loops are gone.
  std::unique_ptr<FrontCounts> counts_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  // After the loops, so it goes first: no loop runs by then.
  std::unique_ptr<Acceptor> acceptor_;
  LoopPulse acceptPulse_;
  std::atomic<size_t> nextLoop_{0};
  std::atomic<int> threads_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> watchParked_{false};
  std::function<void()> onFailure_;
  mutable std::mutex failureMutex_;
  Error failure_;  // guarded by failureMutex_

  std::mutex spareMutex_;
  std::condition_variable spareWanted_;
  // Loops taken over, waiting for a spare, oldest first: each loop at most once, so the room
  // reserved for all loops keeps a hand-over free of allocations.
  std::vector<EventLoop*> orphans_;
  int idleSpares_ = 0;
  int workers_ = 0;  // threads that run loops, idle spares included
  int maxWorkers_ = 0;
};

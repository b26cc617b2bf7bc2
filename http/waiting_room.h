// Connections waiting for bytes, idle between requests or in the middle of a request head, held
// in one epoll set with no thread and no buffer beyond the bytes they have received; and the
// threads that take them in turn.
//
// Every thread of the room waits in epoll_wait on the same set, where each connection is
// registered for one wake-up at a time. The thread that a connection's bytes wake reads them
// and, once a head is complete, answers the request itself, as plain blocking code; before it
// does anything that may block it makes sure another thread is left waiting, so no request is
// handed from thread to thread and a slow handler never delays another connection. After the
// answer it serves requests already received, then registers the connection again and goes back
// to waiting. Threads that stay idle for a few seconds while others wait end; none is started for
// a connection that merely waits.
//
// A few threads per core are started at once when none is left waiting. Beyond them a thread is
// started only when the room has stalled: none waiting and none come back to wait for a
// millisecond, which means the others are blocked (a client that does not read, a slow disk)
// rather than busy. Threads that are merely busy come back soon, and more of them would only
// take turns on the same cores.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "http/answer.h"
#include "http/connection.h"

class WaitingRoom : public std::enable_shared_from_this<WaitingRoom> {
 public:
  // Opens the epoll set (done with the listener, so that serving needs no descriptor that a
  // process at its limit of open files could be refused later).
  static Error open(std::shared_ptr<WaitingRoom>& out);
  ~WaitingRoom();
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // Answers every request with `root`; set before the first connection is admitted.
  void setHandler(std::shared_ptr<const Handler> root) { root_ = std::move(root); }
  // Takes over a freshly accepted connection.
  void admit(std::unique_ptr<Connection> conn);
  // Ends serving: waiting threads end, and every connection is closed once no thread holds it.
  void close();
  // After close(): whether every thread of the room ended within `limit` (tests wait for this
  // before they fork).
  bool threadsEndedWithin(std::chrono::milliseconds limit) const;

 private:
  WaitingRoom(int epollFd, int wakeFd);
  static void* threadMain(void* arg);
  static void* stallWatchMain(void* arg);
  bool startDetached(void* (*main)(void*));
  void waitAndServe();
  // Bytes (or the end of the input) arrived on a connection that this thread now holds.
  void take(Connection* conn);
  // Before blocking work: another thread must be left waiting.
  void keepOneWaiting();
  bool startThread();
  // Starts a thread when the room stays stalled; runs while anyone asks for a spare thread.
  void watchForStalls();
  // An idle thread may end when another one is waiting.
  bool retireIdleThread();
  void hold(Connection* conn);
  void forget(Connection* conn);
  void forgetAll();

  int epollFd_;
  int wakeFd_;
  std::shared_ptr<const Handler> root_;
  std::atomic<int> threads_{0};
  std::atomic<int> waiting_{0};           // threads in the waiting loop, not answering a request
  std::atomic<uint64_t> returns_{0};      // times a thread came back to waiting after an answer
  std::atomic<bool> spareWanted_{false};  // no thread was left waiting; wakes the stall watch
  std::atomic<int> stallWatches_{0};      // 0 or 1: the thread that watches for stalls
  int eagerThreads_;                      // started at once when none waits
  std::atomic<bool> closing_{false};
  std::mutex mutex_;  // guards the list of connections
  Connection* first_ = nullptr;
};

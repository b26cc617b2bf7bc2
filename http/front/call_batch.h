// The sends of a loop's round handed to the kernel in one entry (an io_uring) instead of a
// system call each; a round of one send makes it plainly. Where the kernel refuses a ring (a
// kernel without io_uring, io_uring disabled, a filter of system calls), the same calls are made
// one by one, with the same results.
//
// Each call is made without waiting: a send that finds the socket full comes back with EAGAIN,
// as a send on a socket that does not block would.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>

// One send of several pieces of bytes, gathered in order.
struct GatheredSend {
  // Byte pieces handed to the kernel in one call; any beyond go in the next round, none is lost.
  static constexpr size_t kPieces = 16;
  int fd = -1;
  iovec pieces[kPieces];
  size_t count = 0;
  int flags = 0;  // MSG_DONTWAIT is added
};

class CallBatch {
 public:
  static constexpr size_t kSends = 64;
  enum class Way { Ring, PlainCalls };

  // With Way::Ring, plain calls only when the kernel refuses the ring (which holds a
  // descriptor). One thread at a time may use a batch.
  explicit CallBatch(Way way);
  ~CallBatch();
  CallBatch(const CallBatch&) = delete;
  CallBatch& operator=(const CallBatch&) = delete;

  bool throughRing() const { return ring_ != nullptr; }
  bool full() const { return count_ == kSends; }
  size_t size() const { return count_; }
  // The next send to fill in; keep() adds it to the batch, made by the next run().
  GatheredSend& next() { return sends_[count_]; }
  void keep();
  // Makes the sends; each goes to a socket of its own.
  void run();
  // What send `i` of the last run returned: bytes sent, or -errno.
  ssize_t result(size_t i) const { return results_[i]; }
  // Forgets the sends, for the next batch.
  void clear() { count_ = 0; }

  // One send made at once, with a plain call.
  static ssize_t sendNow(const GatheredSend& send);

 private:
  class Ring;
  void runPlainly();

  std::unique_ptr<Ring> ring_;
  GatheredSend sends_[kSends];
  msghdr messages_[kSends];
  ssize_t results_[kSends] = {};
  size_t count_ = 0;
};

#include "http/front/call_batch.h"

#include <errno.h>
#include <liburing.h>
#include <unistd.h>

#include <cassert>

class CallBatch::Ring {
 public:
  // Null when the kernel refuses a ring.
  static std::unique_ptr<Ring> open() {
    auto ring = std::unique_ptr<Ring>(new Ring());
    io_uring_params params{};
    // Work the kernel finishes for the loop is done when the loop next enters, rather than
    // interrupting it. (A loop is run by another thread after a hand-over, so the ring cannot
    // be tied to one.)
    // A call the kernel cannot start (a bad descriptor, say) fails alone, and the calls after it
    // still go in: none is left behind in the ring.
    params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SUBMIT_ALL;
    int r = io_uring_queue_init_params(kEntries, &ring->ring_, &params);
    if (r == -EINVAL) r = io_uring_queue_init(kEntries, &ring->ring_, 0);  // an older kernel
    if (r != 0) return nullptr;
    ring->open_ = true;
    return ring;
  }
  ~Ring() {
    if (open_) io_uring_queue_exit(&ring_);
  }

  // False when the ring failed: then the sends whose results did not come stay -ECANCELED, and
  // the ring must be let go, so that nothing left in it runs later.
  bool run(const GatheredSend* sends, msghdr* messages, ssize_t* results, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const GatheredSend& s = sends[i];
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      const int flags = s.flags | MSG_DONTWAIT;
      if (s.count == 1)
        io_uring_prep_send(sqe, s.fd, s.pieces[0].iov_base, s.pieces[0].iov_len, flags);
      else
        io_uring_prep_sendmsg(sqe, s.fd, &messages[i], static_cast<unsigned>(flags));
      io_uring_sqe_set_data64(sqe, i);
    }
    // Sends that do not wait finish as they are submitted, so their results are there when the
    // call returns; waiting is asked for only if some are not. (Submitting and waiting for all
    // in one call would wait forever on a kernel that stops submitting at a failed call.)
    for (size_t submitted = 0; submitted < count;) {
      const int r = io_uring_submit(&ring_);
      if (r == -EINTR || r == -EAGAIN) continue;
      if (r <= 0) return false;
      submitted += static_cast<size_t>(r);
    }
    for (size_t seen = 0; seen < count;) {
      io_uring_cqe* cqe = nullptr;
      const int r = io_uring_wait_cqe(&ring_, &cqe);
      if (r == -EINTR) continue;
      if (r < 0) return false;
      results[io_uring_cqe_get_data64(cqe)] = cqe->res;
      io_uring_cqe_seen(&ring_, cqe);
      ++seen;
    }
    return true;
  }

 private:
  static constexpr unsigned kEntries = CallBatch::kSends;
  Ring() = default;

  io_uring ring_{};
  bool open_ = false;
};

CallBatch::CallBatch(Way way) {
  if (way == Way::Ring) ring_ = Ring::open();
}

CallBatch::~CallBatch() = default;

void CallBatch::keep() {
  assert(!full());
  ++count_;
}

void CallBatch::run() {
  if (count_ == 0) return;
  for (size_t i = 0; i < count_; ++i) {
    messages_[i] = msghdr{};
    messages_[i].msg_iov = sends_[i].pieces;
    messages_[i].msg_iovlen = sends_[i].count;
    results_[i] = -ECANCELED;  // unless the kernel says otherwise
  }
  // One send alone costs less as a plain call than as an entry of the ring: on a loop with one
  // busy connection, most rounds.
  if (!ring_ || count_ == 1)
    runPlainly();
  else if (!ring_->run(sends_, messages_, results_, count_))
    ring_.reset();  // plain calls from now on
}

void CallBatch::runPlainly() {
  for (size_t i = 0; i < count_; ++i) results_[i] = sendNow(sends_[i]);
}

ssize_t CallBatch::sendNow(const GatheredSend& s) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(s.pieces);
  msg.msg_iovlen = s.count;
  const int flags = s.flags | MSG_DONTWAIT;
  ssize_t n;
  do {
    // Most answers are one piece, head and body together: a plain send spares the kernel the
    // gather list.
    n = s.count == 1 ? ::send(s.fd, s.pieces[0].iov_base, s.pieces[0].iov_len, flags)
                     : ::sendmsg(s.fd, &msg, flags);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : n;
}

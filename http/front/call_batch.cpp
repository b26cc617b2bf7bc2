#include "http/front/call_batch.h"

#include <errno.h>
#include <liburing.h>
#include <unistd.h>

#include <cassert>

namespace {
// The log write, told apart from the sends by its tag.
constexpr uint64_t kLogTag = ~uint64_t{0};

ssize_t sendPlainly(const GatheredSend& s) {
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
}  // namespace

class CallBatch::Ring {
 public:
  // Null when the kernel refuses a ring.
  static std::unique_ptr<Ring> open() {
    auto ring = std::unique_ptr<Ring>(new Ring());
    io_uring_params params{};
    // The kernel finishes the linked calls of a batch when the loop waits for them, rather
    // than interrupting it. (A loop is run by another thread after a hand-over, so the ring
    // cannot be tied to one.)
    params.flags = IORING_SETUP_COOP_TASKRUN;
    int r = io_uring_queue_init_params(kEntries, &ring->ring_, &params);
    if (r == -EINVAL) r = io_uring_queue_init(kEntries, &ring->ring_, 0);  // an older kernel
    if (r != 0) return nullptr;
    ring->open_ = true;
    return ring;
  }
  ~Ring() {
    if (open_) io_uring_queue_exit(&ring_);
  }

  ssize_t run(int logFd, std::string_view log, const GatheredSend* sends, msghdr* messages,
              ssize_t* results, size_t count) {
    // With a log write, every call is linked to the one before, so none starts before it ends;
    // a failed call does not stop those after it.
    const bool chained = !log.empty();
    size_t calls = 0;
    if (chained) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_write(sqe, logFd, log.data(), static_cast<unsigned>(log.size()),
                          static_cast<uint64_t>(-1));
      io_uring_sqe_set_data64(sqe, kLogTag);
      if (count > 0) sqe->flags |= IOSQE_IO_HARDLINK;
      ++calls;
    }
    for (size_t i = 0; i < count; ++i) {
      const GatheredSend& s = sends[i];
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      const int flags = s.flags | MSG_DONTWAIT;
      if (s.count == 1)
        io_uring_prep_send(sqe, s.fd, s.pieces[0].iov_base, s.pieces[0].iov_len, flags);
      else
        io_uring_prep_sendmsg(sqe, s.fd, &messages[i], static_cast<unsigned>(flags));
      io_uring_sqe_set_data64(sqe, i);
      if (chained && i + 1 < count) sqe->flags |= IOSQE_IO_HARDLINK;
      ++calls;
    }
    ssize_t logWritten = -1;
    size_t seen = 0;
    int r;
    do r = io_uring_submit_and_wait(&ring_, static_cast<unsigned>(calls));
    while (r == -EINTR);
    assert(r < 0 || static_cast<size_t>(r) == calls);
    while (seen < calls) {
      io_uring_cqe* cqe = nullptr;
      r = io_uring_wait_cqe(&ring_, &cqe);
      if (r == -EINTR) continue;
      if (r < 0) break;
      const uint64_t tag = io_uring_cqe_get_data64(cqe);
      if (tag == kLogTag)
        logWritten = cqe->res;
      else
        results[tag] = cqe->res;
      io_uring_cqe_seen(&ring_, cqe);
      ++seen;
    }
    return logWritten;
  }

 private:
  static constexpr unsigned kEntries = CallBatch::kSends + 1;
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

ssize_t CallBatch::run(int logFd, std::string_view log) {
  if (count_ == 0 && log.empty()) return -1;
  for (size_t i = 0; i < count_; ++i) {
    messages_[i] = msghdr{};
    messages_[i].msg_iov = sends_[i].pieces;
    messages_[i].msg_iovlen = sends_[i].count;
    results_[i] = -ECANCELED;  // unless the kernel says otherwise
  }
  if (!ring_) return runPlainly(logFd, log);
  return ring_->run(logFd, log, sends_, messages_, results_, count_);
}

ssize_t CallBatch::runPlainly(int logFd, std::string_view log) {
  ssize_t logWritten = -1;
  if (!log.empty()) {
    do logWritten = ::write(logFd, log.data(), log.size());
    while (logWritten < 0 && errno == EINTR);
  }
  for (size_t i = 0; i < count_; ++i) results_[i] = sendPlainly(sends_[i]);
  return logWritten;
}

ssize_t CallBatch::sendNow(const GatheredSend& send) {
  return sendPlainly(send);
}

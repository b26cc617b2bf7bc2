// The same pass through io_uring: every receive, status check and send of a pass is queued in
// the submission ring, and one io_uring_enter both hands them over and waits for completions.
// Each client has one operation in flight at a time: receive, check, send, receive again.
#include <liburing.h>

#include <cerrno>
#include <cstdint>

#include "passes.h"

namespace {
enum Step : uintptr_t { Accept = 0, Receive = 1, Check = 2, Send = 3 };
constexpr unsigned kEntries = 4096;

uint64_t tag(Exchange* ex, Step step) {
  return reinterpret_cast<uintptr_t>(ex) | step;
}
Exchange* exchangeOf(uint64_t data) {
  return reinterpret_cast<Exchange*>(data & ~uintptr_t{3});
}
Step stepOf(uint64_t data) {
  return static_cast<Step>(data & 3);
}

class Ring {
 public:
  ~Ring() {
    if (ready_) io_uring_queue_exit(&ring_);
  }
  // 0, or -errno when the kernel refuses a ring (ENOSYS: no io_uring; EPERM: disabled or
  // filtered).
  int open() {
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    int r = io_uring_queue_init_params(kEntries, &ring_, &params);
    if (r == -EINVAL) r = io_uring_queue_init(kEntries, &ring_, 0);  // an older kernel
    ready_ = r == 0;
    return r;
  }
  io_uring_sqe* next() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (!sqe) {  // full: hand over what is queued first (an extra enter)
      io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
  }
  io_uring* get() { return &ring_; }

 private:
  io_uring ring_{};
  bool ready_ = false;
};

void queueReceive(Ring& ring, Exchange* ex) {
  io_uring_sqe* sqe = ring.next();
  io_uring_prep_recv(sqe, ex->fd, ex->in + ex->have, sizeof ex->in - ex->have, 0);
  io_uring_sqe_set_data64(sqe, tag(ex, Receive));
}

void queueSend(Ring& ring, Exchange* ex) {
  io_uring_sqe* sqe = ring.next();
  io_uring_prep_send(sqe, ex->fd, ex->out.data() + ex->sent, ex->out.size() - ex->sent,
                     MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, tag(ex, Send));
}

void queueAccept(Ring& ring, int listener) {
  io_uring_sqe* sqe = ring.next();
  io_uring_prep_multishot_accept(sqe, listener, nullptr, nullptr, SOCK_CLOEXEC);
  io_uring_sqe_set_data64(sqe, tag(nullptr, Accept));
}

void finish(Exchange* ex) {
  delete ex;
}

struct Pass {
  Ring& ring;
  const Settings& settings;
  bool statusThroughRing;
  int listener;

  void received(Exchange* ex, int result) {
    if (result <= 0 || (ex->have += static_cast<size_t>(result)) == sizeof ex->in) {
      finish(ex);
      return;
    }
    if (!headComplete(*ex, settings)) {
      queueReceive(ring, ex);
      return;
    }
    if (!statusThroughRing) {
      int r = ::statx(AT_FDCWD, ex->checked.c_str(), 0, STATX_BASIC_STATS, &ex->status);
      checked(ex, r == 0 ? 0 : -errno);
      return;
    }
    io_uring_sqe* sqe = ring.next();
    io_uring_prep_statx(sqe, AT_FDCWD, ex->checked.c_str(), 0, STATX_BASIC_STATS, &ex->status);
    io_uring_sqe_set_data64(sqe, tag(ex, Check));
  }

  void checked(Exchange* ex, int result) {
    layOutAnswer(*ex, settings, result);
    queueSend(ring, ex);
  }

  void sent(Exchange* ex, int result) {
    if (result <= 0) {
      finish(ex);
      return;
    }
    ex->sent += static_cast<size_t>(result);
    if (ex->sent < ex->out.size())
      queueSend(ring, ex);
    else
      queueReceive(ring, ex);
  }

  void accepted(const io_uring_cqe* cqe) {
    if (!(cqe->flags & IORING_CQE_F_MORE)) queueAccept(ring, listener);
    if (cqe->res < 0) return;
    auto* ex = new Exchange;
    ex->fd = cqe->res;
    queueReceive(ring, ex);
  }

  void complete(const io_uring_cqe* cqe) {
    Exchange* ex = exchangeOf(cqe->user_data);
    switch (stepOf(cqe->user_data)) {
      case Accept:
        accepted(cqe);
        break;
      case Receive:
        received(ex, cqe->res);
        break;
      case Check:
        checked(ex, cqe->res);
        break;
      case Send:
        sent(ex, cqe->res);
        break;
    }
  }
};
}  // namespace

int runUringPass(int listener, const Settings& settings, bool statusThroughRing) {
  Ring ring;
  if (int r = ring.open(); r != 0) return r;
  Pass pass{ring, settings, statusThroughRing, listener};
  queueAccept(ring, listener);
  for (;;) {
    // The pass's one system call: what the last pass queued goes in, completions come out.
    io_uring_submit_and_wait(ring.get(), 1);
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(ring.get(), head, cqe) {
      pass.complete(cqe);
      ++seen;
    }
    io_uring_cq_advance(ring.get(), seen);
  }
}

// A batch of sends gives the same bytes and results through a ring as through plain calls; a
// front whose kernel refuses the ring serves as before.
#include "http/front/call_batch.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_server.h"

namespace {
struct Pair {
  int near = -1, far = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::bad_alloc();
    near = fds[0];
    far = fds[1];
  }
  ~Pair() {
    if (near >= 0) ::close(near);
    if (far >= 0) ::close(far);
  }
  std::string received() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(far, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, n);
    return out;
  }
};

void addSend(CallBatch& batch, int fd, const std::vector<std::string_view>& pieces) {
  GatheredSend& s = batch.next();
  s.fd = fd;
  s.count = 0;
  s.flags = MSG_NOSIGNAL;
  for (std::string_view p : pieces)
    s.pieces[s.count++] = iovec{const_cast<char*>(p.data()), p.size()};
  batch.keep();
}

void fill(int fd) {
  const std::string block(65536, 'x');
  while (::send(fd, block.data(), block.size(), MSG_DONTWAIT) > 0) {
  }
}

const CallBatch::Way kWays[] = {CallBatch::Way::Ring, CallBatch::Way::PlainCalls};
}  // namespace

TEST(CallBatch, SendsInOrderWithTheSameResultsEitherWay) {
  for (CallBatch::Way way : kWays) {
    SCOPED_TRACE(way == CallBatch::Way::Ring ? "ring" : "plain calls");
    CallBatch batch(way);
    if (way == CallBatch::Way::PlainCalls) {
      EXPECT_FALSE(batch.throughRing());
    }
    Pair one, several, full, gone;
    fill(full.near);
    ::close(gone.far);
    gone.far = -1;
    addSend(batch, one.near, {"HTTP/1.1 200 OK\r\n\r\nbody"});
    addSend(batch, full.near, {"refused"});
    addSend(batch, several.near, {"a", "bc", "def"});
    addSend(batch, gone.near, {"to nobody"});
    batch.run();
    // A full socket and a vanished peer fail their own sends only.
    EXPECT_EQ(batch.result(0), 23);
    EXPECT_EQ(batch.result(1), -EAGAIN);
    EXPECT_EQ(batch.result(2), 6);
    EXPECT_EQ(batch.result(3), -EPIPE);
    EXPECT_EQ(one.received(), "HTTP/1.1 200 OK\r\n\r\nbody");
    EXPECT_EQ(several.received(), "abcdef");

    // The next batch starts empty.
    batch.clear();
    addSend(batch, one.near, {"again"});
    batch.run();
    EXPECT_EQ(batch.result(0), 5);
    EXPECT_EQ(one.received(), "again");
  }
}

namespace {
// Makes io_uring_setup fail with `error` for this process from now on, as a container's filter
// of system calls or a disabled io_uring does.
bool refuseRings(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

void answerHello(Answer& w, const Request&) {
  w.header().set("Content-Type", "text/plain");
  w.write("hello\n");
}

// What a child process that refuses rings with `error` served: its exit status (0 when a batch
// says it makes plain calls and three answers on one connection were alike) and that answer.
struct RefusedRun {
  int status = 0;
  std::string answer;
};

// Forked before the test starts a thread of its own: a child forked beside threads that are
// still ending dies under ThreadSanitizer.
RefusedRun serveRefusingRings(int error) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {-1, ""};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (!refuseRings(error)) ::_exit(3);
    if (CallBatch(CallBatch::Way::Ring).throughRing()) ::_exit(4);
    FrontOptions options;
    options.loops = 2;
    TestServer server(answerHello, options);
    const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    Client client(server.port());
    std::string first;
    for (int i = 0; i < 3; ++i) {
      client.send(request);
      const std::string answer = maskDate(client.readAnswer());
      if (i == 0) first = answer;
      if (answer != first) ::_exit(5);
    }
    if (::write(pipeFds[1], first.data(), first.size()) != static_cast<ssize_t>(first.size()))
      ::_exit(6);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  RefusedRun run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
    run.answer.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}
}  // namespace

// A front whose kernel refuses rings answers byte for byte as one that has them.
TEST(CallBatch, AFrontRefusedARingServesWithPlainCalls) {
  std::vector<std::pair<int, RefusedRun>> refused;
  for (int error : {EPERM, ENOSYS}) refused.emplace_back(error, serveRefusingRings(error));
  std::string expected;
  {
    TestServer server(answerHello);
    Client client(server.port());
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    expected = maskDate(client.readAnswer());
  }
  ASSERT_NE(expected.find("\r\n\r\nhello\n"), std::string::npos) << expected;
  for (const auto& [error, run] : refused) {
    EXPECT_EQ(run.status, 0) << error;
    EXPECT_EQ(run.answer, expected) << error;
  }
}

/*
 * Starts programs with fork and exec, watches them and makes sure they are reaped. The constructor
 * returns only once the child has become the program or ended, so a later look at its sockets sees
 * the program's own. A positive pid_ means a child not yet reaped; kill and running both reset it
 * after reaping, and waitForPort relies on running to stop early.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/listening_port.h"

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logPath,
                           const std::function<void()>& beforeExec) {
  // Everything the child needs is prepared before fork.
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which stay alive through the exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) throw std::runtime_error("cannot open " + logPath);
  // Until it starts the program the child holds copies of this process's descriptors, listening
  // sockets included: its end of this pipe closes on exec (or exit), and only then is it the
  // program's own process.
  int started[2];
  // Close-on-exec makes a successful exec close the child's write end with no code of its own.
  if (::pipe2(started, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // It runs after the redirection, so whatever it prints to standard error lands in the log.
    if (beforeExec) beforeExec();
    ::execvp(args[0], args.data());
    // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  ::close(log);
  ::close(null);
  ::close(started[1]);
  // No byte is ever written: read returns 0 once the last write end closes, which is why the
  // parent closes its own first.
  if (pid_ > 0) {
    char byte;
    while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  ::close(started[0]);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ChildProcess::~ChildProcess() {
  kill();
}

void ChildProcess::kill() {
  // Without this check a pid of -1 would send SIGKILL to every process the caller may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  // The child is reaped by now and its number may be reused, so a later kill must not aim at it.
  pid_ = -1;
  return false;
}

Descriptor bindLoopback(int port, int& bound) {
  Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return Descriptor();
  // With port 0 the kernel picks the number, and getsockname has put it in addr.
  bound = ntohs(addr.sin_port);
  return fd;
}

int freePort() {
  int port = 0;
  if (!bindLoopback(0, port)) throw std::runtime_error("no free port");
  return port;
}

bool ChildProcess::waitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    if (listensOn(pid_, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string serviceLauncherPath() {
  return SERVICE_LAUNCHER;
}

bool inPath(const std::string& program) {
  std::string command = "command -v '" + program + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

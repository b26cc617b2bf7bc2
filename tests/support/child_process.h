// Programs run by tests as processes of their own (the service under setpriv, haproxy), each
// killed and reaped when its object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/descriptor.h"

class ChildProcess {
 public:
  // Runs `argv` (looked up in PATH) with standard input from /dev/null and standard output and
  // error appended to `logPath`. `beforeExec` runs in the child just before the program starts.
  ChildProcess(const std::vector<std::string>& argv, const std::string& logPath,
               const std::function<void()>& beforeExec = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Kills the process at once (SIGKILL) and reaps it.
  void kill();
  // True while the process has not ended.
  bool running();
  // Waits until this process itself listens on TCP `port` (a listener of another process on
  // the port does not count); false when the process ended first or after `limit`.
  bool waitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
};

// A TCP socket bound to loopback `port` (0: any free one), its port in `bound`; an empty
// descriptor when the port cannot be had.
Descriptor bindLoopback(int port, int& bound);

// A loopback port that was free a moment ago. Another process may take it first: for a program
// that cannot bind port 0 itself, and then only with a retry when the bind fails.
int freePort();

// Path of the test build of the service that takes its settings as arguments
// (PORT NETINSTALL_DIR KICKSTART_DIR BASE_URL [METRICS_PORT]).
std::string serviceLauncherPath();

// Whether `program` is found in PATH.
bool inPath(const std::string& program);

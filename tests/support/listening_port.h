// Finding the port a service under test listens on when it was told to bind port 0, so no test
// picks a port that another process could take first.
#pragma once

#include <sys/types.h>

#include <vector>

// Every TCP port process `pid` listens on at this moment, read from /proc as below.
std::vector<int> listeningPortsOf(pid_t pid);

// The TCP port process `pid` listens on at this moment, read from /proc as below; 0 when none.
int listeningPortOf(pid_t pid);

// Whether process `pid` itself listens on TCP `port` at this moment, read from /proc as below:
// another process listening there does not count.
bool listensOn(pid_t pid, int port);

// The TCP port process `pid` listens on, read from /proc: its socket descriptors matched
// against the kernel's tables of listening sockets. Waits up to 5 s for the listener to open;
// 0 (with a test failure added) when it does not.
int waitForListeningPort(pid_t pid);

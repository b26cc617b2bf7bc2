// The wait for a child's listener, which the HAProxy test relies on: only a listening socket of
// the child itself counts, never another process's on the same port.
#include "support/child_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "base/descriptor.h"
#include "support/boot_trees.h"
#include "support/listening_port.h"
#include "support/temp_tree.h"

namespace {
using std::chrono::milliseconds;

// A loopback listener of this test process; its port in `port`.
Descriptor listenOnLoopback(int& port) {
  Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return Descriptor();
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(ChildProcessWaitForPort, OnlyTheChildsOwnListenerCounts) {
  int otherPort = 0;
  Descriptor other = listenOnLoopback(otherPort);
  ASSERT_TRUE(other);
  TempTree logs;

  // Something answers on the port, but not the child: that is no sign the child is ready.
  ChildProcess idle({"sleep", "30"}, logs.path("idle.log"));
  EXPECT_FALSE(idle.waitForPort(otherPort, milliseconds(300)));
  EXPECT_TRUE(idle.running());

  ChildProcess ended({"true"}, logs.path("ended.log"));
  EXPECT_FALSE(ended.waitForPort(otherPort));

  BootTrees boot;
  ChildProcess service(
      {serviceLauncherPath(), "0", boot.netinstall(), boot.kickstarts(), BootTrees::kBaseUrl},
      logs.path("service.log"));
  const int port = waitForListeningPort(service.pid());
  ASSERT_NE(port, 0) << readWholeFile(logs.path("service.log"));
  EXPECT_TRUE(service.waitForPort(port));
  EXPECT_FALSE(service.waitForPort(otherPort, milliseconds(100)));
}

TEST(FreePort, CanBeBoundOnLoopback) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}
}  // namespace

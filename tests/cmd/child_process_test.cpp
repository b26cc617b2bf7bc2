// The wait for a child's listener, which the HAProxy test relies on: only a listening socket of
// the child itself counts, never another process's on the same port.
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>

#include "base/descriptor.h"
#include "support/boot_trees.h"
#include "support/listening_port.h"
#include "support/temp_tree.h"

namespace {
using std::chrono::milliseconds;

TEST(ChildProcessWaitForPort, OnlyTheChildsOwnListenerCounts) {
  // A listener of this test process.
  int otherPort = 0;
  Descriptor other = bindLoopback(0, otherPort);
  ASSERT_TRUE(other && ::listen(other.get(), 1) == 0);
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
  int bound = 0;
  EXPECT_TRUE(bindLoopback(port, bound));
  EXPECT_EQ(bound, port);
}
}  // namespace

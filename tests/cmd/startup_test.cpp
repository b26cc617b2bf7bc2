// Start-up as a whole, in a child process: the log lines in order, the three routes live, and
// the listen failure ending the process with status 1.
#include "cmd/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/log.h"
#include "http/front/server.h"
#include "settings.h"
#include "support/listening_port.h"
#include "support/temp_tree.h"
#include "support/test_server.h"

namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.file("netinstall/Fedora-41/images/pxeboot/vmlinuz", "kernel");
    tree_.file("kickstarts/aa:bb.ks", "ks");
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }

  ServiceSettings settings(int port) const {
    return ServiceSettings{dir_ + "/netinstall", dir_ + "/kickstarts", "http://boot.lan:8080",
                           "Fedora-41", port};
  }

  // Runs the service in a child whose log goes to a file.
  void start(const ServiceSettings& s) {
    child_ = fork();
    if (child_ == 0) {
      int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
      setLogFd(fd);
      _exit(runService(s));
    }
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);) {
      EXPECT_GE(line.size(), 20u);
      lines.push_back(line.substr(20));  // "YYYY/MM/DD HH:MM:SS "
    }
    return lines;
  }

  TempTree tree_;
  const std::string dir_ = tree_.path();
  const std::string logPath_ = tree_.path("log");
  pid_t child_ = -1;
};

TEST_F(StartupTest, LogsInOrderAndServesTheThreeRoutes) {
  ServiceSettings s = settings(0);
  start(s);
  const int port = waitForListeningPort(child_);
  ASSERT_NE(port, 0);
  const std::string boot =
      exchange(port, "GET /v1/boot/aa:bb HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(boot),
            "{\"kernel\":\"http://boot.lan:8080/netinstall/Fedora-41/images/pxeboot/vmlinuz\","
            "\"initrd\":[\"http://boot.lan:8080/netinstall/Fedora-41/images/pxeboot/initrd.img\"],"
            "\"cmdline\":{\"inst.ks\":\"http://boot.lan:8080/kickstarts/aa:bb.ks\","
            "\"inst.repo\":\"http://boot.lan:8080/netinstall/Fedora-41/\"}}\n");
  EXPECT_EQ(bodyOf(exchange(port, "GET /kickstarts/aa:bb.ks HTTP/1.0\r\n\r\n")), "ks");
  EXPECT_NE(exchange(port, "GET /netinstall/ HTTP/1.0\r\n\r\n").find("<a href=\"Fedora-41/\">"),
            std::string::npos);
  EXPECT_EQ(exchange(port, "GET /v1/boot HTTP/1.0\r\n\r\n").substr(0, 32),
            "HTTP/1.0 301 Moved Permanently\r\n");

  std::vector<std::string> expected = {
      "Pixiecore API Server starting...",
      "Netinstall dir: " + s.netinstallDir,
      "Kickstart dir:  " + s.kickstartDir,
      "Base URL:       http://boot.lan:8080",
      "Default OS:     Fedora-41",
      "Found OS: Fedora-41",
      "Listening on :0",
      "Boot request for MAC: aa:bb",
      "  Found kickstart: " + s.kickstartDir + "/aa:bb.ks",
  };
  EXPECT_EQ(logLines(), expected);
}

TEST_F(StartupTest, MissingNetinstallRootStillServes) {
  ServiceSettings s = settings(0);
  s.netinstallDir = dir_ + "/absent";
  start(s);
  ASSERT_NE(waitForListeningPort(child_), 0);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5], "Warning: cannot read netinstall dir " + s.netinstallDir + ": open " +
                          s.netinstallDir + ": no such file or directory");
  EXPECT_TRUE(lines[6].starts_with("Warning: no OS found in " + s.netinstallDir)) << lines[6];
  EXPECT_EQ(lines[7], "Listening on :0");
}

TEST_F(StartupTest, PortTakenEndsWithTheBindErrorAndStatus1) {
  std::unique_ptr<HttpServer> taken;
  ASSERT_FALSE(HttpServer::open(0, taken));
  start(settings(taken->port()));
  int status = 0;
  ASSERT_EQ(waitpid(child_, &status, 0), child_);
  child_ = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Pixiecore API Server starting...");
  // The port taken is not the one of BASE_URL, which start-up names first.
  EXPECT_TRUE(lines[6].starts_with("Warning: PORT ")) << lines[6];
  EXPECT_EQ(lines[7], "Listening on :" + std::to_string(taken->port()));
  EXPECT_EQ(lines[8],
            "listen tcp :" + std::to_string(taken->port()) + ": bind: address already in use");
}

// Started as `pixiecore-api 2>&1 | head -n 2` is, with the reader of its log gone: a log line
// that cannot be written must never end the process. The reader is gone before the first line,
// so every line fails.
TEST(ServiceBinary, LogReaderGoneLeavesItServing) {
  int logPipe[2];
  ASSERT_EQ(::pipe2(logPipe, O_CLOEXEC), 0);
  ::close(logPipe[0]);
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this test process does
    dup2(logPipe[1], STDERR_FILENO);
    execl(SERVICE_BINARY, SERVICE_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(logPipe[1]);
  ASSERT_GT(child, 0);

  // The compiled-in port may be held by another process; then the service ends with status 1,
  // which is no signal either. /proc tells which: the service's own listening socket, or its end.
  const int port = settings::PORT;
  int status = 0;
  pid_t ended = 0;
  int listening = 0;
  for (int i = 0; i < 500 && listening == 0; ++i) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended != 0) break;
    listening = listeningPortOf(child);
    if (listening == 0) usleep(10000);
  }
  if (ended == 0) {
    EXPECT_EQ(listening, port) << "neither listening nor ended";
    try {
      if (listening == port) {
        EXPECT_EQ(exchange(port, "GET /v1/boot/aa:bb HTTP/1.0\r\n\r\n").substr(0, 17),
                  "HTTP/1.0 200 OK\r\n");
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();  // still ends the child below
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  } else {
    ASSERT_EQ(ended, child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  }
}

}  // namespace

// The scale-out recipe (packaging/haproxy.cfg) for real: haproxy on a loopback port in front of
// two service instances. Boot queries, a ranged download and a listing are answered through
// it; when one instance is killed, not one request fails, neither before the health check
// notices nor afterwards, and the health checks leave no log lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "support/boot_trees.h"
#include "support/child_process.h"
#include "support/listening_port.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size(), ++n)
    text.replace(pos, from.size(), to);
  if (n == 0) throw std::runtime_error("example configuration lacks " + from);
}

// One command to haproxy's administration socket; its whole answer.
std::string askHaproxy(const std::string& socketPath, const std::string& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
    }
  }
  ::close(fd);
  return answer;
}

std::vector<std::string> splitCsv(const std::string& line) {
  std::vector<std::string> cells;
  std::istringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
  return cells;
}

// One server's statistics from haproxy, by column name ("status", "check_status", ...).
std::map<std::string, std::string> serverStats(const std::string& socketPath,
                                               const std::string& server) {
  std::istringstream stat(askHaproxy(socketPath, "show stat"));
  std::vector<std::string> names;
  std::map<std::string, std::string> stats;
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("# ", 0) == 0) names = splitCsv(line.substr(2));
    std::vector<std::string> cells = splitCsv(line);
    if (cells.size() < 2 || cells[0] != "pixiecore_instances" || cells[1] != server) continue;
    for (size_t i = 0; i < cells.size() && i < names.size(); ++i) stats[names[i]] = cells[i];
  }
  return stats;
}

struct Exchange {
  std::string request;
  std::string statusLine;
  std::string body;
};

// Sends `e` through the front; a description of what differed, or "" when answered as expected.
std::string mismatch(int port, const Exchange& e) {
  std::string response;
  try {
    response = ::exchange(port, e.request);
  } catch (const std::exception& err) {
    return e.request + ": " + err.what();
  }
  std::string statusLine = response.substr(0, response.find("\r\n"));
  if (statusLine != e.statusLine || bodyOf(response) != e.body)
    return e.request + ": answered\n" + response;
  return "";
}

class HaproxyScaleOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inPath("haproxy"))
      GTEST_SKIP() << "haproxy is not installed: the scale-out recipe is not tested "
                      "(apt-get install haproxy)";
  }

  void startInstance(int index) {
    instances_[index] = std::make_unique<ChildProcess>(
        std::vector<std::string>{serviceLauncherPath(), "0", boot_.netinstall(), boot_.kickstarts(),
                                 BootTrees::kBaseUrl},
        instanceLog(index));
    ports_[index] = waitForListeningPort(instances_[index]->pid());
    ASSERT_NE(ports_[index], 0) << readWholeFile(instanceLog(index));
  }

  // The example configuration with loopback addresses, plus an administration socket through
  // which the test watches the health checks.
  // HAProxy takes no port 0, so the front gets a port that was free a moment ago and moves to
  // another when something took it in between.
  void startHaproxy() {
    const std::string log = boot_.tree.path("haproxy.log");
    for (int attempt = 0; attempt < 5; ++attempt) {
      frontPort_ = freePort();
      std::string config = readWholeFile(HAPROXY_EXAMPLE);
      replaceAll(config, "bind :8080", "bind 127.0.0.1:" + std::to_string(frontPort_));
      replaceAll(config, "10.0.0.11:8080", "127.0.0.1:" + std::to_string(ports_[0]));
      replaceAll(config, "10.0.0.12:8080", "127.0.0.1:" + std::to_string(ports_[1]));
      config = "global\n    stats socket " + adminSocket() + " mode 600 level admin\n\n" + config;
      std::ofstream(boot_.tree.path("haproxy.cfg")) << config;
      std::filesystem::remove(log);
      haproxy_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{"haproxy", "-db", "-f", boot_.tree.path("haproxy.cfg")}, log);
      if (haproxy_->waitForPort(frontPort_)) return;
      if (readWholeFile(log).find("Address already in use") == std::string::npos) break;
    }
    FAIL() << readWholeFile(log);
  }

  std::string stat(const std::string& server, const std::string& column) {
    return serverStats(adminSocket(), server)[column];
  }

  // Sends `exchanges` through the front, each expected to succeed, in rounds until `done` or
  // for at most `limit`; returns the number of rounds.
  int sendUntil(const std::function<bool()>& done, const std::vector<Exchange>& exchanges,
                std::chrono::seconds limit) {
    int rounds = 0;
    for (auto deadline = Clock::now() + limit; !done() && Clock::now() < deadline; ++rounds) {
      for (const Exchange& e : exchanges) EXPECT_EQ(mismatch(frontPort_, e), "");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return rounds;
  }

  std::string instanceLog(int index) const {
    return boot_.tree.path("instance" + std::to_string(index) + ".log");
  }
  std::string adminSocket() const { return boot_.tree.path("admin.sock"); }

  BootTrees boot_;
  int ports_[2] = {0, 0};
  int frontPort_ = 0;
  std::unique_ptr<ChildProcess> instances_[2];
  std::unique_ptr<ChildProcess> haproxy_;
};

TEST_F(HaproxyScaleOutTest, OneInstanceKilledAndNotOneRequestFails) {
  ASSERT_NO_FATAL_FAILURE(startInstance(0));
  ASSERT_NO_FATAL_FAILURE(startInstance(1));
  ASSERT_NO_FATAL_FAILURE(startHaproxy());
  const std::vector<Exchange> exchanges = {
      {"GET /v1/boot/aa:bb HTTP/1.1\r\nHost: boot.lan:8080\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", BootTrees::bootAnswer()},
      {"GET /netinstall/Fedora-41/images/pxeboot/vmlinuz HTTP/1.1\r\nHost: boot.lan:8080\r\n"
       "Range: bytes=1000-1099\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 206 Partial Content", boot_.kernel.substr(1000, 100)},
      {"GET /netinstall/ HTTP/1.1\r\nHost: boot.lan:8080\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"Fedora-41/\">Fedora-41/</a>\n</pre>\n"},
  };

  // Both instances pass the health check ("OPTIONS *" answered 200) and take turns.
  auto checked = [this] {
    return stat("boot1", "check_status") == "L7OK" && stat("boot2", "check_status") == "L7OK";
  };
  int bootQueries = sendUntil(checked, exchanges, std::chrono::seconds(10));
  ASSERT_TRUE(checked()) << stat("boot1", "check_status") << " " << stat("boot2", "check_status");
  bootQueries += sendUntil([] { return false; }, exchanges, std::chrono::seconds(1));

  instances_[1]->kill();
  auto noticed = [this] { return stat("boot2", "status") == "DOWN"; };
  int roundsBeforeNoticed = sendUntil(noticed, exchanges, std::chrono::seconds(20));
  ASSERT_TRUE(noticed()) << "the health check never noticed the killed instance";
  EXPECT_GT(roundsBeforeNoticed, 0);
  bootQueries += roundsBeforeNoticed;
  bootQueries += sendUntil([] { return false; }, exchanges, std::chrono::seconds(1));

  // Both instances answered, each boot query was logged exactly once, and nothing else was.
  int logged[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    std::istringstream log(readWholeFile(instanceLog(i)));
    bool serving = false;
    for (std::string line; std::getline(log, line);) {
      std::string message = line.size() > 20 ? line.substr(20) : line;
      if (serving && message == "Boot request for MAC: aa:bb") {
        ++logged[i];
      } else if (serving) {
        EXPECT_EQ(message, "  Found kickstart: " + boot_.kickstarts() + "/aa:bb.ks");
      }
      serving = serving || message.rfind("Listening on :", 0) == 0;
    }
  }
  EXPECT_GT(logged[0], 0);
  EXPECT_GT(logged[1], 0);
  EXPECT_EQ(logged[0] + logged[1], bootQueries);
}

}  // namespace

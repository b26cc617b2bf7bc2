// The service under the systemd unit's essential restrictions, reproduced without systemd: an
// unprivileged user with no capabilities and no way to gain privileges (setpriv), the unit's
// open-file limit (prlimit), and a read-only view of the file system (a private mount
// namespace). It must still answer boot queries and file downloads.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/boot_trees.h"
#include "support/child_process.h"
#include "support/listening_port.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {

// The value of `key=` in the generated unit, or "" when absent.
std::string unitSetting(const std::string& key) {
  std::ifstream unit(UNIT_FILE);
  for (std::string line; std::getline(unit, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// In the child: the whole file system read-only, the trees included. Where mount namespaces
// are not allowed the trees still belong to root and are not writable for the service's user.
void readOnlyView(const std::string& trees) {
  if (::unshare(CLONE_NEWNS) != 0) return;
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  ::mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
  ::mount(trees.c_str(), trees.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
  ::mount(nullptr, trees.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
}

TEST(ConfinedServiceTest, AnswersAsUnprivilegedUserOnReadOnlyTrees) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the service as another user";
  if (!inPath("setpriv") || !inPath("prlimit"))
    GTEST_SKIP() << "setpriv or prlimit (util-linux) is not installed";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" to run the service as";
  const std::string unitNofile = unitSetting("LimitNOFILE");
  ASSERT_FALSE(unitNofile.empty()) << "the unit sets no LimitNOFILE";
  // systemd raises the limit as it likes; a test runner may only go up to its own hard limit.
  std::string nofile = unitNofile;
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < std::stoul(unitNofile)) {
    nofile = std::to_string(own.rlim_max);
    std::cout << "open-file limit " << nofile << " instead of the unit's " << unitNofile
              << " (hard limit of this runner)\n";
  }

  BootTrees boot;
  const TempTree& trees = boot.tree;
  ::chmod(trees.path().c_str(), 0755);
  // The user cannot reach the build tree (it may sit under /root): run a copy from the trees.
  const std::string binary = trees.path("bin/pixiecore-api");
  fs::create_directories(trees.path("bin"));
  fs::copy_file(serviceLauncherPath(), binary);
  TempTree logs;
  const std::string log = logs.path("service.log");

  // Port 0: the service takes whatever port is free (prlimit and setpriv exec it, same process).
  ChildProcess service(
      {"prlimit", "--nofile=" + nofile + ":" + nofile, "setpriv",
       "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
       "--clear-groups", "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--", binary,
       "0", boot.netinstall(), boot.kickstarts(), BootTrees::kBaseUrl},
      log, [&trees] { readOnlyView(trees.path()); });
  const int port = waitForListeningPort(service.pid());
  ASSERT_NE(port, 0) << readWholeFile(log);

  struct Case {
    std::string request;
    std::string statusLine;
    std::string body;
  };
  const Case cases[] = {
      {"GET /v1/boot/aa:bb HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       BootTrees::bootAnswer()},
      {"GET /netinstall/Fedora-41/images/pxeboot/vmlinuz HTTP/1.1\r\nHost: x\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK", boot.kernel},
      {"GET /kickstarts/aa:bb.ks HTTP/1.1\r\nHost: x\r\nRange: bytes=5-\r\nConnection: "
       "close\r\n\r\n",
       "HTTP/1.1 206 Partial Content", "reboot\n"},
  };
  for (const Case& c : cases) {
    std::string response = ::exchange(port, c.request);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.statusLine) << c.request;
    EXPECT_EQ(bodyOf(response), c.body) << c.request;
  }

  // The restrictions really held for the process that answered.
  const std::string proc = "/proc/" + std::to_string(service.pid());
  const std::string status = readWholeFile(proc + "/status");
  const std::string uid = std::to_string(nobody->pw_uid);
  for (const std::string& line :
       {"Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid,
        std::string("CapPrm:\t0000000000000000"), std::string("CapEff:\t0000000000000000"),
        std::string("CapBnd:\t0000000000000000"), std::string("NoNewPrivs:\t1")})
    EXPECT_NE(status.find("\n" + line + "\n"), std::string::npos) << line << "\n" << status;
  std::istringstream limits(readWholeFile(proc + "/limits"));
  std::string openFiles;
  for (std::string line; std::getline(limits, line);)
    if (line.rfind("Max open files", 0) == 0) openFiles = line;
  std::istringstream fields(openFiles.substr(14));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, nofile);
  EXPECT_EQ(hard, nofile);
  EXPECT_TRUE(service.running()) << readWholeFile(log);
}

}  // namespace

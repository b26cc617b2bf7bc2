// The install state folder across processes: records outlive a restart and are shared by
// instances; a crash in the middle of a write leaves no record or a whole one; a folder that
// turns read-only gets 503 while boot answers go on; and the start-up check of the folder.
#include "cmd/install_state.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/log.h"
#include "support/boot_trees.h"
#include "support/child_process.h"
#include "support/listening_port.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {
std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

std::string ask(int port, const std::string& method, const std::string& target) {
  return ::exchange(port,
                    method + " " + target + " HTTP/1.1\r\nHost: b\r\nContent-Length: 0\r\n\r\n");
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The service as a process of its own on a free port, with install-once on `stateDir`.
class Instance {
 public:
  Instance(const BootTrees& trees, const std::string& stateDir, const std::string& log,
           const std::function<void()>& beforeExec = {})
      : process_({serviceLauncherPath(), "0", trees.netinstall(), trees.kickstarts(),
                  BootTrees::kBaseUrl, "-", stateDir},
                 log, beforeExec),
        port_(waitForListeningPort(process_.pid())) {}
  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }

 private:
  ChildProcess process_;
  int port_;
};

class InstallState : public ::testing::Test {
 protected:
  BootTrees trees_;
  std::string state_ = trees_.tree.dir("state");
  TempTree logs_;
  std::string log_ = logs_.path("service.log");
};

TEST_F(InstallState, RecordOutlivesARestartAndIsSharedByInstances) {
  {
    Instance first(trees_, state_, log_);
    ASSERT_NE(first.port(), 0) << readWholeFile(log_);
    EXPECT_EQ(statusLine(ask(first.port(), "POST", "/v1/installed/aa:bb")), "HTTP/1.1 201 Created");
    Instance second(trees_, state_, log_);
    ASSERT_NE(second.port(), 0) << readWholeFile(log_);
    // The other instance reads the same folder and knows nothing else of the report.
    EXPECT_EQ(bodyOf(ask(second.port(), "GET", "/v1/boot/aa:bb")), "installed\n");
    EXPECT_EQ(statusLine(ask(second.port(), "POST", "/v1/installed/aa:bb")), "HTTP/1.1 200 OK");
  }
  Instance again(trees_, state_, log_);
  ASSERT_NE(again.port(), 0) << readWholeFile(log_);
  EXPECT_EQ(bodyOf(ask(again.port(), "GET", "/v1/boot/aa:bb")), "installed\n");
  EXPECT_NE(readWholeFile(log_).find(" Install state:  " + state_ + "\n"), std::string::npos)
      << readWholeFile(log_);
}

// The child ends itself at `moment` of its write: before the rename, or after it, before the
// folder is synced.
void crashWhileWriting(const std::string& record, bool beforeRename) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::function<void()> die = [] { ::raise(SIGKILL); };
    writeFileAtomically(record, "{\"outcome\":\"installed\"}\n",
                        beforeRename ? die : std::function<void()>());
    if (!beforeRename) ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST_F(InstallState, CrashMidWriteLeavesNoRecordOrAWholeOne) {
  const std::string record = state_ + "/aa:bb.json";
  crashWhileWriting(record, true);
  // No record, only the temporary file, which the start-up removes and names.
  ASSERT_EQ(namesIn(state_).size(), 1u);
  const std::string stray = state_ + "/" + namesIn(state_)[0];
  EXPECT_TRUE(stray.ends_with(".partial")) << stray;
  {
    LogCapture log;
    EXPECT_TRUE(prepareInstallState(state_));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Removed unfinished install record " + stray});
  }
  EXPECT_EQ(namesIn(state_), std::vector<std::string>{});

  crashWhileWriting(record, false);
  EXPECT_EQ(namesIn(state_), std::vector<std::string>{"aa:bb.json"});
  EXPECT_EQ(readWholeFile(record), "{\"outcome\":\"installed\"}\n");
  // The service finds it whole, and the machine held.
  Instance service(trees_, state_, log_);
  ASSERT_NE(service.port(), 0) << readWholeFile(log_);
  EXPECT_EQ(bodyOf(ask(service.port(), "GET", "/v1/boot/aa:bb")), "installed\n");
}

TEST_F(InstallState, UnusableFolderAtStartLeavesInstallOnceOff) {
  trees_.tree.file("not-a-folder", "x");
  for (const std::string& dir : {state_ + "/missing", trees_.tree.path("not-a-folder")}) {
    LogCapture log;
    EXPECT_FALSE(prepareInstallState(dir));
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Warning: install state dir " + dir +
                                     " cannot be used (stat " + dir + ": "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(
        "create it as a folder the service may write, or build with INSTALL_STATE_DIR empty; "
        "serving without install-once"))
        << lines[0];
  }
  // The service serves on, as without install-once: the report paths are not found.
  Instance service(trees_, state_ + "/missing", log_);
  ASSERT_NE(service.port(), 0) << readWholeFile(log_);
  EXPECT_EQ(statusLine(ask(service.port(), "POST", "/v1/installed/aa:bb")),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(bodyOf(ask(service.port(), "GET", "/v1/boot/aa:bb")), BootTrees::bootAnswer());
}

// In the child: a mount namespace of its own, in which the state folder is a mount that the
// test can make read-only later.
void ownStateMount(const std::string& state) {
  if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (::mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
}

TEST_F(InstallState, FolderTurnedReadOnlyGets503AndBootAnswersGoOn) {
  if (::geteuid() != 0 || !inPath("nsenter")) GTEST_SKIP() << "needs root and nsenter";
  Instance service(trees_, state_, log_, [this] { ownStateMount(state_); });
  if (service.port() == 0) GTEST_SKIP() << "no mount namespace here: " << readWholeFile(log_);
  const std::string remount = "nsenter -t " + std::to_string(service.pid()) +
                              " -m mount -o remount,bind,ro '" + state_ + "' '" + state_ + "'";
  ASSERT_EQ(std::system(remount.c_str()), 0);
  const std::string answer = ask(service.port(), "POST", "/v1/installed/aa:bb");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(bodyOf(answer), "record not written\n");
  EXPECT_EQ(bodyOf(ask(service.port(), "GET", "/v1/boot/aa:bb")), BootTrees::bootAnswer());
  EXPECT_NE(readWholeFile(log_).find("installed, not recorded: open " + state_ + "/.aa:bb.json."),
            std::string::npos);
  EXPECT_NE(readWholeFile(log_).find(".partial: read-only file system\n"), std::string::npos);
  EXPECT_EQ(namesIn(state_), std::vector<std::string>{});
}
}  // namespace

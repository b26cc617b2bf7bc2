// What start-up and boot queries warn about, read from the log of the real service started on
// misconfigured trees, and the pieces of those warnings that are plain functions, by table.
// Root reads every file whatever its mode, so the cases about what the service's user cannot
// read run the service as uid and gid 65534.
#include "cmd/startup_warnings.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "cmd/startup.h"
#include "http/front/server.h"
#include "support/listening_port.h"
#include "support/temp_tree.h"
#include "support/test_server.h"

namespace {

// Forks a child for each misconfigured tree, runs the service's start-up in it and compares the
// log it writes, line for line, with the text expected. The log file is how the warnings reach the
// test: ServiceRun points the child's log there, polls the file until start-up is through, and
// kills the child when it goes out of scope. The boot query test also talks HTTP to the child,
// then reads the log lines that follow "Listening on". The last three tests call the warning
// functions directly and need no process. Cases that run the service as another user are skipped
// unless the test runs as root.
constexpr uid_t kUnprivileged = 65534;

// The service in a child process with its log in a file, killed and reaped at the end.
class ServiceRun {
 public:
  // Forks at once, so the tree and the settings must be complete before a ServiceRun is made. The
  // child leaves through _exit on each path, so it never returns into the test runner it was
  // copied from.
  ServiceRun(const ServiceSettings& s, const std::string& logPath, bool unprivileged)
      : logPath_(logPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Opened while the child still has its first user: the mode is 0600, and a descriptor
      // already open stays writable after the change of uid.
      setLogFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600));
      // The uid goes last. Once it is given up, the process may no longer change its groups or
      // gid, and those calls would fail. If a step fails, the child ends with status 3 before it
      // has logged anything.
      if (unprivileged && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 ||
                           ::setuid(kUnprivileged) != 0))
        ::_exit(3);
      ::_exit(runService(s));
    }
  }
  ~ServiceRun() {
    // The guard matters: kill with pid -1 signals every process the caller may signal, and pid_ is
    // -1 once startupLines has reaped the child or when fork failed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Two copies would hold one pid, and the second destructor would signal a process already
  // reaped.
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  pid_t pid() const { return pid_; }

  // The log's lines without their time, once start-up has logged "Listening on ..." (or the
  // process ended), or after some seconds; a bound, not a measure.
  std::vector<std::string> startupLines() {
    std::vector<std::string> lines;
    // 1000 rounds with a pause of 10 ms bound the wait at about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      lines = logLines();
      for (const std::string& line : lines)
        if (line.starts_with("Listening on ")) return lines;
      // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;  // reaped: nothing to kill
        // Read again, because the child may have logged more between the read above and its end.
        return logLines();
      }
      ::usleep(10000);
    }
    // Time ran out: the lines of the last round are returned, and the caller's comparison shows
    // what is absent.
    return lines;
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath_);
    // The time prefix "YYYY/MM/DD HH:MM:SS " is 10 + 1 + 8 + 1 = 20 characters. A shorter line
    // makes substr throw. A log not yet created gives no lines, which startupLines takes as a
    // reason to wait.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
    return lines;
  }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
};

// The lines between the settings and "Listening on": discovery's and the warnings.
std::vector<std::string> betweenSettingsAndListening(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (size_t i = 5; i < lines.size() && !lines[i].starts_with("Listening on "); ++i)
    out.push_back(lines[i]);
  return out;
}

bool canDropPrivileges() {
  return ::geteuid() == 0;
}

TEST(StartupWarnings, EachMisconfiguredTreeIsNamedBeforeListening) {
  // A port held here, so the case that needs a fixed PORT cannot meet another process.
  std::unique_ptr<HttpServer> held;
  ASSERT_FALSE(HttpServer::open(0, held));
  const std::string heldPort = std::to_string(held->port());

  struct Case {
    const char* name;
    // Runs in the test process before the fork, on a tree that holds just an empty kickstarts
    // directory. It may change the settings too.
    std::function<void(const TempTree&, ServiceSettings&)> make;
    bool unprivileged;
    // With "D" for the tree's directory.
    std::vector<std::string> want;
  };
  const std::string kernel = "images/pxeboot/vmlinuz";
  const std::string noKickstartRoot =
      "; every machine gets the interactive installer: make it a directory the service's user "
      "can read and search (no restart needed)";
  // Follows discovery's own line about the missing OS or the unreadable root, so those cases
  // expect two warnings.
  const std::string noOs =
      "Warning: no OS found in D/netinstall (looked for D/netinstall/*/images/pxeboot/vmlinuz); "
      "boot answers name Fedora-43, which machines cannot boot: add "
      "D/netinstall/Fedora-43/images/pxeboot/vmlinuz with initrd.img beside it, and restart";
  const Case cases[] = {
      {"as meant",
       [&](const TempTree& t, ServiceSettings&) { t.file("netinstall/Fedora-43/" + kernel); },
       false,
       {"Found OS: Fedora-43"}},
      {"DEFAULT_OS without its kernel, another OS offered",
       [&](const TempTree& t, ServiceSettings&) {
         t.file("netinstall/Fedora-41/" + kernel);
         t.file("netinstall/Fedora-42/" + kernel);
         // The initrd alone does not make an OS tree: the kernel is what discovery looks for.
         t.file("netinstall/Fedora-43/images/pxeboot/initrd.img");
       },
       false,
       {"Found OS: Fedora-41", "Found OS: Fedora-42",
        "Warning: default OS Fedora-43 not found (no D/netinstall/Fedora-43/images/pxeboot/"
        "vmlinuz); offering Fedora-41 instead: add that tree and restart, or build with "
        "DEFAULT_OS=Fedora-41"}},
      {"DEFAULT_OS a symbolic link to a tree",
       [&](const TempTree& t, ServiceSettings&) {
         t.file("netinstall/Fedora-41/" + kernel);
         // The link leads to a complete tree, and is still not offered. The warning must then name
         // the link as the reason, not a missing kernel.
         t.link("Fedora-41", "netinstall/Fedora-43");
       },
       false,
       {"Found OS: Fedora-41",
        "Warning: default OS Fedora-43 not found (D/netinstall/Fedora-43 is a symbolic link, and "
        "only real directories are offered); offering Fedora-41 instead: make it a directory "
        "and restart, or build with DEFAULT_OS=Fedora-41"}},
      {"no OS directory",
       [&](const TempTree& t, ServiceSettings&) { t.file("netinstall/README"); },
       false,
       {"Warning: no OS directories found with images/pxeboot/vmlinuz", noOs}},
      {"netinstall root missing",
       [&](const TempTree&, ServiceSettings&) {},
       false,
       {"Warning: cannot read netinstall dir D/netinstall: open D/netinstall: no such file or "
        "directory",
        noOs}},
      {"kickstart root missing",
       [&](const TempTree& t, ServiceSettings&) {
         t.file("netinstall/Fedora-43/" + kernel);
         ::rmdir(t.path("kickstarts").c_str());
       },
       false,
       {"Found OS: Fedora-43",
        "Warning: cannot read kickstart dir D/kickstarts: open D/kickstarts: no such file or "
        "directory" +
            noKickstartRoot}},
      {"kickstart root a file",
       [&](const TempTree& t, ServiceSettings&) {
         t.file("netinstall/Fedora-43/" + kernel);
         ::rmdir(t.path("kickstarts").c_str());
         // The empty directory has to go first, as a file cannot take the name of an existing
         // directory.
         t.file("kickstarts", "not a directory");
       },
       false,
       {"Found OS: Fedora-43",
        "Warning: cannot read kickstart dir D/kickstarts: open D/kickstarts: not a directory" +
            noKickstartRoot}},
      {"kickstart root closed to the service's user",
       [&](const TempTree& t, ServiceSettings&) {
         t.file("netinstall/Fedora-43/" + kernel);
         ::chmod(t.path("kickstarts").c_str(), 0700);
       },
       true,
       {"Found OS: Fedora-43",
        "Warning: cannot read kickstart dir D/kickstarts: open D/kickstarts: permission denied" +
            noKickstartRoot}},
      {"kickstart root listable but not searchable",
       [&](const TempTree& t, ServiceSettings&) {
         // Mode 0744 gives other users read without execute: the directory opens and lists, but
         // nothing in it can be looked up. Hence "search" in the warning where the case before has
         // "open".
         t.file("netinstall/Fedora-43/" + kernel);
         ::chmod(t.path("kickstarts").c_str(), 0744);
       },
       true,
       {"Found OS: Fedora-43",
        "Warning: cannot read kickstart dir D/kickstarts: search D/kickstarts: permission denied" +
            noKickstartRoot}},
      {"PORT not the port of BASE_URL",
       [&](const TempTree& t, ServiceSettings& s) {
         t.file("netinstall/Fedora-43/" + kernel);
         // The test still listens on this port, so the child cannot bind it. That does no harm
         // here: start-up logs the warning and "Listening on" before the bind error. The other
         // cases keep port 0, which is not compared with BASE_URL.
         s.port = held->port();
       },
       false,
       {"Found OS: Fedora-43",
        "Warning: PORT " + heldPort +
            " differs from port 8080 of BASE_URL http://boot.lan:8080; "
            "machines fetch their files from port 8080, as BASE_URL says: right when another web "
            "server or a balancer serves it there, else build with the two the same"}},
  };
  for (const Case& c : cases) {
    if (c.unprivileged && !canDropPrivileges()) {
      std::cout << "skipped without root: " << c.name << "\n";
      continue;
    }
    TempTree tree;
    // Made for each case, so that those about something else draw no kickstart warning. The
    // netinstall directory is left to the case, and one case relies on its absence.
    tree.dir("kickstarts");
    ServiceSettings s{tree.path("netinstall"), tree.path("kickstarts"), "http://boot.lan:8080",
                      "Fedora-43", 0};
    c.make(tree, s);
    TempTree logs;
    // Declared after both trees, so it is destroyed first: the child is dead and reaped before
    // either tree goes.
    ServiceRun run(s, logs.path("log"), c.unprivileged);
    const std::vector<std::string> lines = run.startupLines();
    ASSERT_GE(lines.size(), 5u) << c.name;
    // Pins the last settings line at index 4, on which the cut at index 5 rests.
    EXPECT_EQ(lines[4], "Default OS:     Fedora-43") << c.name;
    std::vector<std::string> want;
    for (std::string line : c.want) {
      // Puts the tree's path in place of each "D". With a path of 6 characters, a "D" at 0 is
      // replaced and the search resumes at 6, on the slash after the path, so the inserted text is
      // never searched itself.
      for (size_t at = 0; (at = line.find("D/", at)) != std::string::npos; at += tree.path().size())
        line.replace(at, 1, tree.path());
      want.push_back(line);
    }
    // Whole lists are compared, so an extra warning or a changed order fails as a missing one
    // does.
    EXPECT_EQ(betweenSettingsAndListening(lines), want) << c.name;
  }
}

// A kickstart the service's user may not read is still named in the answer, byte for byte as a
// readable one, and the installer is refused it: the log says so beside the query's lines. One
// behind a directory that may not be searched is not found at all, as before.
TEST(BootQueryWarnings, AnUnreadableKickstartIsNamedAndWarnedAbout) {
  if (!canDropPrivileges()) GTEST_SKIP() << "needs root to run the service as another user";
  TempTree tree;
  tree.file("netinstall/Fedora-43/images/pxeboot/vmlinuz");
  tree.file("kickstarts/aa:bb.ks", "text\n");
  tree.file("kickstarts/cc:dd.ks", "text\n");
  tree.file("kickstarts/closed/ee.ks", "text\n");
  // The child can still see that this file exists, but cannot open it; behind the closed directory
  // below, even the lookup fails.
  ASSERT_EQ(::chmod(tree.path("kickstarts/cc:dd.ks").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(tree.path("kickstarts/closed").c_str(), 0700), 0);
  const ServiceSettings s{tree.path("netinstall"), tree.path("kickstarts"), "http://boot.lan:8080",
                          "Fedora-43", 0};
  TempTree logs;
  ServiceRun run(s, logs.path("log"), true);
  const int port = waitForListeningPort(run.pid());
  ASSERT_NE(port, 0) << "the service did not start as uid 65534";

  const std::string os = "http://boot.lan:8080/netinstall/Fedora-43/";
  // Takes the "inst.ks" member with its trailing comma, or an empty string for an answer without a
  // kickstart.
  auto answerFor = [&](const std::string& ks) {
    return "{\"kernel\":\"" + os + "images/pxeboot/vmlinuz\",\"initrd\":[\"" + os +
           "images/pxeboot/initrd.img\"],\"cmdline\":{" + ks + "\"inst.repo\":\"" + os + "\"}}\n";
  };
  auto ask = [&](const std::string& target) {
    return ::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  EXPECT_EQ(bodyOf(ask("/v1/boot/aa:bb")),
            answerFor("\"inst.ks\":\"http://boot.lan:8080/kickstarts/aa:bb.ks\","));
  EXPECT_EQ(bodyOf(ask("/v1/boot/cc:dd")),
            answerFor("\"inst.ks\":\"http://boot.lan:8080/kickstarts/cc:dd.ks\","));
  EXPECT_EQ(bodyOf(ask("/v1/boot/closed/ee")), answerFor(""));
  EXPECT_EQ(ask("/kickstarts/cc:dd.ks").substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");

  const std::string ks = tree.path("kickstarts");
  const std::vector<std::string> want = {
      "Boot request for MAC: aa:bb",
      "  Found kickstart: " + ks + "/aa:bb.ks",
      "Boot request for MAC: cc:dd",
      "  Found kickstart: " + ks + "/cc:dd.ks",
      "  Warning: cannot read kickstart " + ks +
          "/cc:dd.ks: permission denied; the installer gets 403 for it: let the service's user "
          "read it",
      "Boot request for MAC: closed/ee",
      "  No kickstart for closed/ee, default boot",
  };
  std::vector<std::string> lines = run.logLines();
  // The log names the port as set, 0, not the one the system chose. The requests above were sent
  // in the order of the lines wanted, and the 403 adds no line of its own.
  auto listening = std::find(lines.begin(), lines.end(), "Listening on :0");
  ASSERT_NE(listening, lines.end());
  EXPECT_EQ(std::vector<std::string>(listening + 1, lines.end()), want);
}

TEST(PortOfBaseUrl, Table) {
  // No port at all means HTTP's default, 80, while a colon with nothing valid after it gives no
  // value. The bounds are tried on both sides: 65535 passes, 0 and 65536 do not.
  const struct {
    std::string url;
    std::optional<int> want;
  } cases[] = {
      {"http://boot.lan:8080", 8080},
      {"http://boot.lan", 80},
      {"http://10.0.0.5:80", 80},
      {"http://[fd00::5]:8081", 8081},
      {"http://[fd00::5]", 80},  // the colons inside the brackets are the host's
      {"http://boot.lan:65535", 65535},
      {"http://boot.lan:0", std::nullopt},
      {"http://boot.lan:65536", std::nullopt},
      {"http://boot.lan:", std::nullopt},
      {"http://boot.lan:80a", std::nullopt},
      {"http://boot.lan:000080", std::nullopt},  // more digits than a port has
      {"http://[fd00::5", std::nullopt},
      {"https://boot.lan", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portOfBaseUrl(c.url), c.want) << c.url;
}

TEST(PortWarning, OnlyWhenTheTwoDifferOrBaseUrlHasNoPort) {
  // The tail fixes port 80, so it fits just the rows whose URL gives 80, by default or written
  // out.
  const std::string differs =
      "; machines fetch their files from port 80, as BASE_URL says: right when another web "
      "server or a balancer serves it there, else build with the two the same";
  const struct {
    int port;
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {8080, "http://boot.lan:8080", std::nullopt},
      {80, "http://boot.lan", std::nullopt},
      {0, "http://boot.lan:8080", std::nullopt},  // any free port: nothing to compare with
      {8080, "http://boot.lan",
       "Warning: PORT 8080 differs from port 80 of BASE_URL http://boot.lan" + differs},
      {8080, "http://boot.lan:80",
       "Warning: PORT 8080 differs from port 80 of BASE_URL http://boot.lan:80" + differs},
      {8080, "http://boot.lan:http",
       "Warning: BASE_URL http://boot.lan:http names no port from 1 to 65535 after its host: "
       "machines cannot fetch their files; build with BASE_URL=http://host:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(portWarning(c.port, c.url), c.want) << c.url;
}

// The names come from the file system: control bytes in them cannot split the line.
TEST(OsChoiceWarning, NamesTheOsOfferedAndEscapesNames) {
  // The default is among the names found, so there is no warning even though F41 comes first.
  EXPECT_EQ(osChoiceWarning("/srv/ni", "F43", {"F41", "F43"}), std::nullopt);
  // The first name of the list is the one offered. Its newline, byte 0x0a, must appear as the four
  // characters \x0a in both places.
  EXPECT_EQ(osChoiceWarning("/srv/ni", "F43", {"F\n41", "F42"}),
            "Warning: default OS F43 not found (no /srv/ni/F43/images/pxeboot/vmlinuz); offering "
            "F\\x0a41 instead: add that tree and restart, or build with DEFAULT_OS=F\\x0a41");
}

}  // namespace

// Install-once in the install view: a report and a held boot answer move a machine to
// `installed` or `failed`, "/machines" shows when, the last lines a failed install sent and the
// command that re-arms it (all read from the record), and the metrics count reports and held
// boots. Beside it the pure pieces: last lines, shell quoting, JSON strings read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include "boot/install_record.h"
#include "boot/json_string.h"
#include "cmd/install_state.h"
#include "cmd/service_metrics.h"
#include "cmd/startup.h"
#include "support/boot_trees.h"
#include "support/test_server.h"
#include "tracking/install_tracker.h"

namespace {
// The tests send reports and boot queries to the main port and read their effect on the operations
// port, as JSON from "/machines" and as samples from "/metrics". One tracker joins the two: the
// main server's loops record into it, and the operations server shows what it holds, together with
// what the record reader finds in the state folder. The remaining tests call the text helpers
// directly, without a server.
constexpr int64_t kStart = 1797476400000;  // 2026-12-17T03:00:00Z
// Time stands still for the tracker, so the times it notes itself are all 03:00:00Z. The time in a
// record comes from elsewhere, which lets a test tell the two apart.
int64_t fixedClock() {
  return kStart;
}

// The members of the one machine in "/machines" from "stage" to the end of its object.
std::string machineTail(const std::string& json) {
  const size_t from = json.find("\"stage\":");
  const size_t to = json.find("}]");
  // If either marker is missing, the whole document is returned, so a failed comparison prints all
  // of it.
  return from == std::string::npos || to == std::string::npos ? json : json.substr(from, to - from);
}

// Declaration order is also a rule of lifetime: `server_` uses a plain pointer to the tracker and
// `operations_` is opened on the server's front, so they are destroyed in the reverse order,
// `operations_` first.
class InstallOnceView : public ::testing::Test {
 protected:
  InstallOnceView() {
    tracker_->setOfferedOs("Fedora-41");
    // The tracker gets its record reader before the server exists, so no request can be recorded
    // without it.
    tracker_->setRecordReader(installRecordReader(state_));
    settings_.installStateDir = state_;
    FrontOptions options;
    options.keptBodies = serviceBodyKeeping(settings_);
    options.watcherOfLoop = [t = tracker_.get()](size_t loop) { return t->recorderFor(loop); };
    server_ = std::make_unique<TestServer>(serviceRoutes(settings_, {"Fedora-41"}), options,
                                           handOverRuleFromEnvironment());
    // A true result means failure, hence EXPECT_FALSE; port 0 lets the system pick a free one. The
    // ASSERT macros cannot be used in a constructor.
    EXPECT_FALSE(MetricsServer::open(0, server_->front(), operations_, tracker_));
    operations_->start({});
  }
  // Returns the body alone, so the tests here tell outcomes apart by their text, not by the
  // status. A GET is sent with a length of 0.
  std::string ask(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    return bodyOf(::exchange(server_->port(), method + " " + target +
                                                  " HTTP/1.1\r\nHost: b\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  std::string operations(const std::string& path) {
    return bodyOf(::exchange(operations_->port(), "GET " + path +
                                                      " HTTP/1.1\r\nHost: b\r\n"
                                                      "Connection: close\r\n\r\n"));
  }

  BootTrees trees_;
  std::string state_ = trees_.tree.dir("state");
  ServiceSettings settings_{
      trees_.netinstall(), trees_.kickstarts(), BootTrees::kBaseUrl, "Fedora-41", 0, std::nullopt};
  std::shared_ptr<InstallTracker> tracker_ = std::make_shared<InstallTracker>(fixedClock);
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<MetricsServer> operations_;
};

TEST_F(InstallOnceView, OutcomesShowWithTheirRecordAndAreCounted) {
  std::string log;
  for (int i = 1; i <= 30; ++i) log += "line " + std::to_string(i) + "\n";
  log += "<script>alert(1)</script>\n";
  ASSERT_EQ(ask("POST", "/v1/failed/aa:bb", log), "recorded\n");
  ASSERT_EQ(ask("GET", "/v1/boot/aa:bb"), "install failed\n");
  // The record's time, whatever the clock of the view says.
  const std::string record = readWholeFile(state_ + "/aa:bb.json");
  // 8 is the length of the searched text "time":" with its quotes, so `at` is the first character
  // of the value.
  const size_t at = record.find("\"time\":\"") + 8;
  const std::string time = record.substr(at, record.find('"', at) - at);

  std::string lines;
  // The report has 31 lines, 30 numbered ones and the script line. The view shows the last 20:
  // numbers 12 to 30 are 19 of them, and the script line is the twentieth.
  for (int i = 12; i <= 30; ++i) lines += "line " + std::to_string(i) + "\\n";
  lines += "\\u003cscript\\u003ealert(1)\\u003c/script\\u003e";
  const std::string json = operations("/machines");
  // The held answer counts as a boot answer, so "boot_answers" is 1. The re-arm command has the
  // path in single quotes after "--".
  EXPECT_EQ(machineTail(json),
            "\"stage\":\"failed\",\"boot_answers\":1,\"boots_after_installer\":0,"
            "\"kickstart\":true,\"os\":null,\"first_seen\":\"2026-12-17T03:00:00Z\","
            "\"last_seen\":\"2026-12-17T03:00:00Z\",\"stage_since\":\"2026-12-17T03:00:00Z\","
            "\"requests\":0,\"body_bytes\":0,\"packages\":0,\"install_seconds\":null,"
            "\"outcome_time\":\"" +
                time + "\",\"outcome_lines\":\"" + lines + "\",\"rearm\":\"rm -- '" + state_ +
                "/aa:bb.json'\"");
  EXPECT_NE(json.find("\"stages\":{\"answered\":0,\"installer\":0,\"installing\":0,\"quiet\":0,"
                      "\"booted-again\":0,\"stuck\":0,\"installed\":0,\"failed\":1}"),
            std::string::npos)
      << json;

  // Installed after all; then re-armed by deleting the record, and answered anew.
  ASSERT_EQ(ask("POST", "/v1/installed/aa:bb"), "recorded\n");
  ASSERT_EQ(ask("POST", "/v1/installed/aa:bb"), "already recorded\n");
  EXPECT_NE(operations("/machines").find("\"stage\":\"installed\""), std::string::npos);
  // A finished install sends no text, so the lines of the earlier failure disappear with the
  // record that held them.
  EXPECT_NE(operations("/machines").find("\"outcome_lines\":null"), std::string::npos);
  ASSERT_EQ(::unlink((state_ + "/aa:bb.json").c_str()), 0);
  ASSERT_EQ(ask("GET", "/v1/boot/aa:bb"), BootTrees::bootAnswer());
  // Nobody tells the tracker about the deletion; after the next boot query the machine is back at
  // "answered".
  EXPECT_TRUE(machineTail(operations("/machines")).starts_with("\"stage\":\"answered\","));

  const std::string metrics = operations("/metrics");
  // Reports are counted even when the record already exists, so "installed" is 2. Held boots stay
  // at 1, as the query after the deletion was served. The machine samples give the present stage
  // and so are back at 0.
  for (const char* line :
       {"pixiecore_api_install_reports_total{outcome=\"installed\"} 2\n",
        "pixiecore_api_install_reports_total{outcome=\"failed\"} 1\n",
        "pixiecore_api_boot_held_total 1\n", "pixiecore_api_machines{stage=\"failed\"} 0\n",
        "pixiecore_api_machines{stage=\"installed\"} 0\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
}

TEST(InstallOnceText, LastLinesOfAFailedInstall) {
  // One final newline closes the last line and is dropped before counting: "a\nb\nc\n" with 2
  // lines gives "b\nc". In "a\n\n\n" the last two lines are empty, which leaves the newline
  // between them. The byte limit keeps the end: 4 bytes of "abcdef" are "cdef".
  const struct {
    std::string text;
    size_t lines, bytes;
    std::string tail;
  } cases[] = {
      {"a\nb\nc\n", 2, 100, "b\nc"}, {"a\nb\nc", 5, 100, "a\nb\nc"},
      {"a\nb\nc", 1, 100, "c"},      {"", 3, 100, ""},
      {"abcdef\n", 3, 4, "cdef"},    {"a\n\n\n", 2, 100, "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastLines(c.text, c.lines, c.bytes), c.tail) << c.text;
}

TEST(InstallOnceText, ShellQuotingKeepsOneWord) {
  EXPECT_EQ(shellQuoted("/var/lib/x/aa:bb.json"), "'/var/lib/x/aa:bb.json'");
  // A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds \'
  // and opens it again.
  EXPECT_EQ(shellQuoted("a'; rm -rf / '"), "'a'\\''; rm -rf / '\\'''");
  EXPECT_EQ(shellQuoted("$(x) `y`"), "'$(x) `y`'");
}

TEST(InstallOnceText, JsonStringsReadBackAsWritten) {
  for (std::string text : {std::string("plain"), std::string("\"\\/\b\f\n\r\t\x01\x7f"),
                           std::string("<&> \u00e9 \u2028 \U0001F600"), std::string()}) {
    // The leading "x" shows that writing appends to what is there and that reading can begin in
    // the middle, at position 1.
    std::string json = "x";
    appendJsonString(json, text);
    size_t pos = 1;
    std::string back;
    ASSERT_TRUE(readJsonString(json, pos, back)) << json;
    EXPECT_EQ(back, text);
    // The position ends just past the closing quote, so a caller can read on from there.
    EXPECT_EQ(pos, json.size());
  }
  const struct {
    std::string json;
    bool ok;
    std::string text;
  } cases[] = {
      {"\"\\ud83d\\ude00\"", true, "\U0001F600"},
      {"\"\\ud83d\"", true, "\ufffd"},
      {"\"unended", false, ""},
      {"\"bad \\x\"", false, ""},
      {"\"\\u12\"", false, ""},
      {"nope", false, ""},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    std::string back;
    EXPECT_EQ(readJsonString(c.json, pos, back), c.ok) << c.json;
    // After a failure the contents of `back` are not checked, so nothing may be built on them.
    if (c.ok) {
      EXPECT_EQ(back, c.text) << c.json;
    }
  }
}
}  // namespace

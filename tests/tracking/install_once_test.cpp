// Install-once on the main port, against a real server on loopback: the reports, the records
// they leave, and the boot answer of a machine held at its disk; with the setting off, the same
// requests answered byte for byte as without the feature.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "boot/install_record.h"
#include "cmd/startup.h"
#include "support/boot_trees.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {
// The tests send raw HTTP requests to a server on loopback and compare whole answers byte for
// byte, with the date masked. A test first lays down the files it needs, then calls start(), which
// builds the routes from the settings, and then asks. What a request did is checked in up to three
// places: the answer, the files below the state folder and the captured log lines. The last test
// needs no server and calls the record functions directly.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 19\r\n\r\n"
    "404 page not found\n";

// The length is that of the document alone: unlike plain(), nothing is appended, so a final
// newline has to be part of `document` already.
std::string bootOk(const std::string& document) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: X\r\nContent-Length: " +
         std::to_string(document.size()) + "\r\n\r\n" + document;
}

// A plain-text answer as the reports and the held boot answer give them.
std::string plain(const std::string& statusLine, const std::string& text,
                  const std::string& fieldsBefore = "") {
  // The length counts the newline added after the text: "installed" has 9 characters and is
  // announced as 10. `fieldsBefore` is pasted in unchanged, so each field in it must bring its own
  // line end, as "Allow: POST\r\n" does.
  return "HTTP/1.1 " + statusLine + "\r\n" + fieldsBefore +
         "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: X\r\nContent-Length: " +
         std::to_string(text.size() + 1) + "\r\n\r\n" + text + "\n";
}

// The length is taken from the string's size, so a body with control or non-ASCII bytes is still
// framed correctly. Extra `fields` must end in their own CRLF, or they would run into
// Content-Length.
std::string post(const std::string& target, const std::string& body = "",
                 const std::string& fields = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: boot\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: boot\r\n\r\n";
}

// Every regular file below `root`, as paths relative to it.
std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> out;
  // Folders are not listed, so an empty folder left behind in the state folder does not show up in
  // these comparisons.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no defined order; sorting makes the list comparable with a fixed one.
  std::sort(out.begin(), out.end());
  return out;
}

// The order of the members matters: `state_` and `settings_` are initialised from `trees_`, and
// `server_`, declared last, is destroyed first, while the folders it serves are still there.
class InstallOnce : public ::testing::Test {
 protected:
  // The setting has to be in place before the rest runs, because both the choice of bodies to keep
  // and the routes are derived from `settings_`. Files that a test wants present from the
  // beginning are written before this call.
  void start(bool on) {
    settings_.installStateDir = on ? state_ : "";
    FrontOptions options;
    options.keptBodies = serviceBodyKeeping(settings_);
    server_ = std::make_unique<TestServer>(serviceRoutes(settings_, {"Fedora-41"}), options,
                                           handOverRuleFromEnvironment());
  }
  // Masking turns the value of the Date field into X, the only part of these answers that changes
  // from run to run.
  std::string ask(const std::string& request) {
    return maskDate(exchange(server_->port(), request));
  }
  // Reads the file itself and does not ask the server, so a test sees what is really on disk.
  // Comparing the result with "" stands for "no record".
  std::string record(const std::string& name) const { return readWholeFile(state_ + "/" + name); }

  BootTrees trees_;
  std::string state_ = trees_.tree.dir("state/records");
  ServiceSettings settings_{
      trees_.netinstall(), trees_.kickstarts(), BootTrees::kBaseUrl, "Fedora-41", 0, std::nullopt};
  std::unique_ptr<TestServer> server_;
};

TEST_F(InstallOnce, SettingOffAnswersAsWithoutTheFeature) {
  // A record that would hold this machine is already there, so the normal boot answer below shows
  // that the folder is not consulted.
  trees_.tree.file("state/records/aa:bb.json", "{\"outcome\":\"installed\"}\n");
  start(false);
  LogCapture log;
  EXPECT_EQ(ask(get("/v1/boot/aa:bb")), bootOk(BootTrees::bootAnswer()));
  EXPECT_EQ(ask(post("/v1/installed/aa:bb")), kNotFound);
  EXPECT_EQ(ask(post("/v1/failed/aa:bb", "log tail\n")), kNotFound);
  // With the feature on, a GET here gets 405; off, the path does not exist at all and gets the
  // general 404.
  EXPECT_EQ(ask(get("/v1/installed/aa:bb")), kNotFound);
  // Just the boot request is logged; the three requests to report paths leave no line.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Boot request for MAC: aa:bb",
                                      "  Found kickstart: " + trees_.kickstarts() + "/aa:bb.ks"}));
  EXPECT_EQ(filesBelow(state_), std::vector<std::string>{"aa:bb.json"});
}

TEST_F(InstallOnce, ReportHoldsTheMachineUntilItsRecordIsDeleted) {
  start(true);
  LogCapture log;
  const std::string held = plain("404 Not Found", "installed");
  EXPECT_EQ(ask(post("/v1/installed/aa:bb")), plain("201 Created", "recorded"));
  const std::string first = record("aa:bb.json");
  EXPECT_EQ(ask(post("/v1/installed/aa:bb")), plain("200 OK", "already recorded"));
  EXPECT_EQ(record("aa:bb.json"), first);  // a retry leaves the record as it was
  EXPECT_EQ(ask(get("/v1/boot/aa:bb")), held);
  // Pixiecore asks several times per boot; each gets the same answer, from the disk each time.
  EXPECT_EQ(ask(get("/v1/boot/aa:bb/")), held);
  // Deleting the file is all it takes to release the machine. The server is not restarted, so the
  // next answer also shows that no copy of the record is held in memory.
  ASSERT_EQ(::unlink((state_ + "/aa:bb.json").c_str()), 0);
  EXPECT_EQ(ask(get("/v1/boot/aa:bb")), bootOk(BootTrees::bootAnswer()));

  const std::string path = state_ + "/aa:bb.json";
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "Install report for MAC: aa:bb: installed, recorded in " + path,
                "Install report for MAC: aa:bb: installed, already recorded in " + path,
                "Boot request for MAC: aa:bb", "  Installed, boot from disk: " + path,
                "Boot request for MAC: aa:bb", "  Installed, boot from disk: " + path,
                "Boot request for MAC: aa:bb",
                "  Found kickstart: " + trees_.kickstarts() + "/aa:bb.ks"}));

  // One line of JSON: outcome, time, the reporter's address, the kickstart's modification time.
  ASSERT_FALSE(first.empty());
  // The first newline is also the last byte, so the record is exactly one line. The check for
  // empty text has to come first: there find() gives npos, and size() - 1 wraps to the same value,
  // so this comparison would pass.
  EXPECT_EQ(first.find('\n'), first.size() - 1);
  // The time comes from the server's real clock, so no more than the century is compared.
  EXPECT_TRUE(first.starts_with("{\"outcome\":\"installed\",\"time\":\"20")) << first;
  // The client's port differs from run to run, so the search stops at the colon before it.
  EXPECT_NE(first.find(",\"from\":\"127.0.0.1:"), std::string::npos) << first;
  // Matching up to the closing brace also shows that a record of a finished install has no "text"
  // member.
  EXPECT_TRUE(first.ends_with(",\"kickstartModified\":\"1994-11-06T08:49:37Z\"}\n")) << first;
}

TEST_F(InstallOnce, FailedReportKeepsTheTextAndStopsTheLoop) {
  start(true);
  const std::string tail = "anaconda: <error> \"disk\"\n\x01\xff";
  EXPECT_EQ(ask(post("/v1/failed/aa:bb", tail)), plain("201 Created", "recorded"));
  EXPECT_EQ(ask(get("/v1/boot/aa:bb")), plain("404 Not Found", "install failed"));
  const std::string line = record("aa:bb.json");
  EXPECT_TRUE(line.starts_with("{\"outcome\":\"failed\",")) << line;
  EXPECT_TRUE(line.ends_with(
      ",\"text\":\"anaconda: \\u003cerror\\u003e \\\"disk\\\"\\n\\u0001\\ufffd\"}\n"))
      << line;
  // The machine then installs after all: the new outcome replaces the old.
  EXPECT_EQ(ask(post("/v1/installed/aa:bb")), plain("201 Created", "recorded"));
  // The boot answer follows the latest outcome; "install failed" from before is gone.
  EXPECT_EQ(ask(get("/v1/boot/aa:bb")), plain("404 Not Found", "installed"));
}

TEST_F(InstallOnce, BodiesArriveWhateverTheirFramingUpToTheLimit) {
  start(true);
  const std::string limit(kMaxReportBody, 'x');
  // The first two cases sit on either side of the limit: exactly kMaxReportBody bytes are
  // recorded, one more gets 413. In the chunked case, chunks of 3 and 2 bytes join to "abcde" and
  // the extension ";x=1" is left out. "zz" is no chunk size, so that request gets 400 and its
  // connection is closed.
  struct Case {
    std::string request;
    std::string answer;
    std::string kept;  // the record's text; "" when nothing is recorded
  } cases[] = {
      {post("/v1/failed/aa:bb", limit), plain("201 Created", "recorded"), limit},
      {post("/v1/failed/aa:bb", limit + "y"), plain("413 Payload Too Large", "report over 64 KiB"),
       ""},
      {"POST /v1/failed/aa:bb HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;x=1\r\nde\r\n0\r\n\r\n",
       plain("201 Created", "recorded"), "abcde"},
      {post("/v1/failed/aa:bb", "sent after the go-ahead", "Expect: 100-continue\r\n"),
       "HTTP/1.1 100 Continue\r\n\r\n" + plain("201 Created", "recorded"),
       "sent after the go-ahead"},
      {"POST /v1/failed/aa:bb HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 18\r\n"
       "Connection: close\r\n\r\nincomplete report\n",
       ""},
  };
  // The record is removed before each request; otherwise one left by an earlier case could pass
  // for this case's, or turn a 201 into something else.
  for (const Case& c : cases) {
    ::unlink((state_ + "/aa:bb.json").c_str());
    // The message is cut to 120 characters because some requests carry a body of 64 KiB.
    EXPECT_EQ(ask(c.request), c.answer) << c.request.substr(0, 120);
    const std::string line = record("aa:bb.json");
    if (c.kept.empty()) {
      EXPECT_EQ(line, "") << c.request.substr(0, 120);
    } else {
      EXPECT_TRUE(line.ends_with(",\"text\":\"" + c.kept + "\"}\n")) << c.request.substr(0, 120);
    }
  }
}

TEST_F(InstallOnce, KeepingABodyHoldsNoOtherConnection) {
  start(true);
  // Half a report's body, then a boot query on another connection, answered meanwhile.
  Client slow(server_->port());
  // The announced 10 bytes arrive in three sends: "half-" is 5, "done" 4 and "!" 1.
  slow.send("POST /v1/failed/aa:bb HTTP/1.1\r\nHost: b\r\nContent-Length: 10\r\n\r\nhalf-");
  // The full boot answer also shows that half a body leaves no record: a held machine would get
  // 404 here.
  EXPECT_EQ(ask(get("/v1/boot/aa:bb")), bootOk(BootTrees::bootAnswer()));
  slow.send("done");
  slow.send("!");
  EXPECT_EQ(maskDate(slow.readAnswer()), plain("201 Created", "recorded"));
  EXPECT_TRUE(record("aa:bb.json").ends_with(",\"text\":\"half-done!\"}\n"));
  // The connection goes on with the next request.
  slow.send(get("/v1/boot/aa:bb"));
  // This works only if exactly 10 body bytes were consumed; a byte too many or too few would spoil
  // the start of the next request.
  EXPECT_EQ(maskDate(slow.readAnswer()), plain("404 Not Found", "install failed"));
}

TEST_F(InstallOnce, RefusedReportsWriteNothing) {
  trees_.tree.file("kickstarts/rack1/node7.ks", "ks");
  trees_.tree.file("state/aa:bb.ks.json", "");  // where a climbing name would lead
  start(true);
  LogCapture log;
  // Three kinds of refusal: a name without a usable kickstart gets 404, a wrong method 405 with
  // the allowed one named, and an empty name 400. %2f and %00 are decoded before the name is
  // judged, as the log's "\x00" shows.
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {post("/v1/installed/aa:cc"), plain("404 Not Found", "no kickstart for this MAC")},
      // The kickstart "../kickstarts/aa:bb.ks" exists, but its name climbs out of the folders.
      {post("/v1/installed/..%2fkickstarts%2faa:bb"),
       plain("404 Not Found", "no kickstart for this MAC")},
      {post("/v1/installed/aa:bb%00"), plain("404 Not Found", "no kickstart for this MAC")},
      {get("/v1/installed/aa:bb"),
       plain("405 Method Not Allowed", "method not allowed", "Allow: POST\r\n")},
      {"PUT /v1/failed/aa:bb HTTP/1.1\r\nHost: b\r\nContent-Length: 3\r\n\r\nabc",
       plain("405 Method Not Allowed", "method not allowed", "Allow: POST\r\n")},
      {post("/v1/installed/"), plain("400 Bad Request", "missing MAC address")},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.request), c.answer) << c.request;
  EXPECT_EQ(filesBelow(state_), std::vector<std::string>{});
  EXPECT_EQ(filesBelow(trees_.tree.path("state")), std::vector<std::string>{"aa:bb.ks.json"});
  // The kickstart folder is checked too, since the climbing name points into it.
  EXPECT_EQ(filesBelow(trees_.kickstarts()),
            (std::vector<std::string>{"aa:bb.ks", "rack1/node7.ks"}));
  // The log lines stand in the order of the cases, one for each, so index 2 belongs to the name
  // with the zero byte and 3 to the GET.
  EXPECT_EQ(log.lines()[0], "Install report for MAC: aa:cc: installed, not recorded: no kickstart");
  EXPECT_EQ(log.lines()[2],
            "Install report for MAC: aa:bb\\x00: installed, not recorded: no kickstart");
  EXPECT_EQ(log.lines()[3], "Install report for MAC: aa:bb: installed, refused: not POST");

  // A MAC text with "/" has its record in a folder of the same name.
  EXPECT_EQ(ask(post("/v1/installed/rack1/node7")), plain("201 Created", "recorded"));
  EXPECT_EQ(filesBelow(state_), std::vector<std::string>{"rack1/node7.json"});
  EXPECT_EQ(ask(get("/v1/boot/rack1/node7")), plain("404 Not Found", "installed"));
}

TEST_F(InstallOnce, UnwritableFolderAnswers503AndLeavesTheBootAnswer) {
  // A file where the record's folder would be: mkdir fails for root too.
  trees_.tree.file("kickstarts/rack1/node7.ks", "ks");
  trees_.tree.file("state/records/rack1", "not a folder");
  start(true);
  LogCapture log;
  EXPECT_EQ(ask(post("/v1/installed/rack1/node7")),
            plain("503 Service Unavailable", "record not written"));
  // Asserted, not just expected, because the next statement indexes the first line.
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0];
  EXPECT_TRUE(
      line.starts_with("Install report for MAC: rack1/node7: installed, not recorded: open " +
                       state_ + "/rack1/.node7.json."))
      << line;
  // The middle of the temporary file's name varies, so only what stands before and after it is
  // compared.
  EXPECT_TRUE(line.ends_with(".partial: not a directory")) << line;
  // The first 17 bytes are the status line with its CRLF. Here the path to the record runs through
  // a plain file, and that counts as no record, so the machine is still served.
  EXPECT_EQ(maskDate(exchange(server_->port(), get("/v1/boot/rack1/node7"))).substr(0, 17),
            "HTTP/1.1 200 OK\r\n");
}

TEST_F(InstallOnce, RecordThatCannotBeReadHoldsTheMachine) {
  // A reinstall wipes a disk: when the record cannot be told apart from none, the machine stays
  // at its disk, and no report can overwrite what is there.
  trees_.tree.dir("state/records/aa:bb.json/inner");
  start(true);
  LogCapture log;
  // Unlike a missing record, a folder in the record's place is an error of its own, and it holds
  // the machine.
  EXPECT_EQ(ask(get("/v1/boot/aa:bb")), plain("404 Not Found", "install record unreadable"));
  EXPECT_EQ(ask(post("/v1/installed/aa:bb")),
            plain("503 Service Unavailable", "record not written"));
  const std::string path = state_ + "/aa:bb.json";
  // The report fails with the same "read" error as the boot query: the existing record is read
  // before anything is written, so the write is never reached.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "Boot request for MAC: aa:bb",
                "  Install record unreadable, boot from disk: read " + path + ": is a directory",
                "Install report for MAC: aa:bb: installed, not recorded: read " + path +
                    ": is a directory"}));
}

TEST(InstallRecordText, OutcomeReadFromTheRecordsStart) {
  // Only a complete "failed" at the start of the text reads as Failed. A text cut off at "fail"
  // falls back to Installed, which holds the machine as well.
  const struct {
    std::string text;
    InstallOutcome outcome;
  } cases[] = {
      {"{\"outcome\":\"failed\",\"time\":\"x\"}\n", InstallOutcome::Failed},
      {"{\"outcome\":\"installed\"}\n", InstallOutcome::Installed},
      {"", InstallOutcome::Installed},  // `touch` holds a machine too
      {"{\"outcome\":\"fail", InstallOutcome::Installed},
  };
  for (const auto& c : cases) EXPECT_EQ(recordedOutcome(c.text), c.outcome) << c.text;
  InstallReport r;
  r.outcome = InstallOutcome::Installed;
  r.time = 1767225600;  // 2026-01-01
  r.from = "10.0.0.7:40000";
  // Zero is written as an ordinary time, the start of 1970, not left out or turned into null.
  r.kickstartModified = 0;
  // Set on purpose for an outcome that has no text: the expected line ends after
  // "kickstartModified".
  r.text = "not kept";
  EXPECT_EQ(recordLine(r),
            "{\"outcome\":\"installed\",\"time\":\"2026-01-01T00:00:00Z\",\"from\":\"10.0.0.7:"
            "40000\",\"kickstartModified\":\"1970-01-01T00:00:00Z\"}\n");
}
}  // namespace

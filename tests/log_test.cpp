// The log line form and message formatting.
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>

#include "support/test_server.h"

namespace {

TEST(Log, FormatsOperands) {
  EXPECT_EQ(formatMessage("a %s b %d c %v d %% e", {"x", -42, Error("broken")}),
            "a x b -42 c broken d % e");
  EXPECT_EQ(formatMessage("Found OS: %s", {"F\xff o"}), "Found OS: F\xff o");
  EXPECT_EQ(formatMessage("%s", {}), "%s");  // a missing operand leaves the verb as it is
}

TEST(Log, OneLinePerMessageWithLocalTimePrefix) {
  setenv("TZ", "UTC", 1);
  tzset();
  LogCapture log;
  logLine("first");
  logLine("second\n");  // no second line feed
  logLines({"third", "  fourth"});
  std::string text = log.text();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");
  EXPECT_EQ(std::regex_replace(text, line, "L"), "LLLL") << text;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"first", "second", "third", "  fourth"}));
  // The prefix is the current local time.
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char year[8];
  strftime(year, sizeof year, "%Y/", &local);
  EXPECT_EQ(text.substr(0, 5), year);
}

TEST(ErrnoText, LowerCaseDescriptionOrNumber) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(errnoText(EIO), "input/output error");
  EXPECT_EQ(errnoText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(errnoText(4095), "errno 4095");
  EXPECT_EQ(pathError("open", "/x", ENOTDIR).text(), "open /x: not a directory");
}

}  // namespace

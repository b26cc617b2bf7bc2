/*
 * Checks how control bytes are escaped for the log, first on the escaping function alone and then
 * in the two lines that logBootQuery writes for each query, where both the MAC and the kickstart
 * path have to be escaped.
 */
#include "boot/boot_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/test_server.h"

namespace {
std::string logSafe(std::string_view text) {
  std::string out;
  appendLogSafe(out, text);
  return out;
}

// A backslash is not doubled, so a typed "\x0a" looks the same as an escaped line feed and the
// original cannot be recovered. Bytes from 0x80 up pass unchanged.
TEST(AppendLogSafe, ControlBytesBecomeHexEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"aa:bb:cc", "aa:bb:cc"},
      {"a\nb", "a\\x0ab"},
      {"\r\n2025/03/07 09:05:01 forged", "\\x0d\\x0a2025/03/07 09:05:01 forged"},
      {std::string("\x00\x1f\x7f", 3), "\\x00\\x1f\\x7f"},
      {"tab\there", "tab\\x09here"},
      {"\\x0a stays as typed", "\\x0a stays as typed"},
      {"\xff\xc3\xa9 <&> \"", "\xff\xc3\xa9 <&> \""},
  };
  for (const auto& c : cases) EXPECT_EQ(logSafe(c.in), c.out) << c.in;
}

TEST(LogBootQuery, TwoLinesEachWithItsOwnTimestamp) {
  LogCapture log;
  std::string ks = "/ks/a\nb.ks";
  logBootQuery("a\nb", &ks);
  logBootQuery("c", nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Boot request for MAC: a\\x0ab",
                             "  Found kickstart: /ks/a\\x0ab.ks",
                             "Boot request for MAC: c",
                             "  No kickstart for c, default boot",
                         }));
  // lines() keeps a line without the date prefix whole, so check the prefixes were there.
  std::istringstream text(log.text());
  size_t lines = 0;
  // A prefix such as "2025/03/07 09:05:01 " takes 20 bytes, with a slash at 4, a colon at 13 and a
  // space at 19. The size is tested first, so the indexing stays in range.
  for (std::string line; std::getline(text, line); ++lines)
    EXPECT_TRUE(line.size() > 20 && line[4] == '/' && line[13] == ':' && line[19] == ' ') << line;
  EXPECT_EQ(lines, 4u);
}
}  // namespace

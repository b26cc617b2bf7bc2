// Small text helpers shared by every subsystem.
#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/html_escape.h"

namespace {
TEST(HexDigitValue, EveryByte) {
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
  // Where char is signed, the cast makes 128 to 255 negative, so a table lookup indexed by a plain
  // char would show up here.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(hexDigitValue(c), want) << b;
  }
}

// The limit is on digits, not on value: 16 hex digits fill 64 bits, and a 17th is refused even
// when the rest are zeros. Failure is nullopt, which keeps it distinct from a parsed 0.
TEST(ParseHexNumber, Table) {
  const struct {
    std::string in;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"a", 10},
      {"Ff", 255},
      {"00000000000000001", std::nullopt},  // 17 digits, even with a small value
      {"ffffffffffffffff", UINT64_MAX},
      {"7fffffffffffffff", 0x7fffffffffffffff},
      {"", std::nullopt},
      {"g", std::nullopt},
      {"0x1", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseHexNumber(c.in), c.want) << testing::PrintToString(c.in);
}

// The digit set defaults to lower case. 0x00 has to give two digits, or the pairs after it would
// shift.
TEST(AppendHexPair, BothCases) {
  std::string out;
  appendHexPair(out, 0x00);
  appendHexPair(out, 0xaf);
  appendHexPair(out, 0xaf, kUpperHexDigits);
  appendHexPair(out, 0xff, kUpperHexDigits);
  EXPECT_EQ(out, "00afAFFF");
}

// Trimming stops at the first byte outside the variant's set. In "\t\r1-2\n\t" the narrow one
// takes the outer tabs and stops at the line ends, while the wider one goes on to "1-2". Blanks
// inside the text stay.
TEST(Trim, SpacesAndTabsKeepLineEndsButTheWiderVariantDropsThem) {
  const struct {
    std::string in, spacesAndTabs, withLineEnds;
  } cases[] = {
      {"", "", ""},
      {"x", "x", "x"},
      {" \t x y \t ", "x y", "x y"},
      {"\r\n x \r\n", "\r\n x \r\n", "x"},
      {"\t\r1-2\n\t", "\r1-2\n", "1-2"},
      {" \t\r\n", "\r\n", ""},
      {"\v x \f", "\v x \f", "\v x \f"},  // other controls are no blanks
      {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpacesAndTabs(c.in), c.spacesAndTabs) << testing::PrintToString(c.in);
    EXPECT_EQ(trimSpacesTabsAndLineEnds(c.in), c.withLineEnds) << testing::PrintToString(c.in);
  }
}

TEST(EqualsIgnoreCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(equalsIgnoreCase("Content-LENGTH", "content-length"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  EXPECT_FALSE(equalsIgnoreCase("close", "closed"));
  // Bytes that differ from each other by the letter-case bit but are no ASCII letters.
  EXPECT_FALSE(equalsIgnoreCase("@[", "`{"));
  // 0x89 and 0xa9 differ only in bit 0x20, as "A" and "a" do, so folding that bit in any byte
  // would make these equal.
  EXPECT_FALSE(equalsIgnoreCase("\xc3\x89", "\xc3\xa9"));  // É and é
}

TEST(AsciiLowerCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(asciiLowerCase("Text/HTML; Charset=UTF-8"), "text/html; charset=utf-8");
  EXPECT_EQ(asciiLowerCase("@[`{\xc3\x89\xff"), "@[`{\xc3\x89\xff");  // neighbours of A-Z
  // The explicit length keeps the NUL in the string, which shows that the letter after it is still
  // converted.
  EXPECT_EQ(asciiLowerCase(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(AppendQuery, OnlyWhenThereIsOne) {
  const struct {
    const char* target;
    const char* query;
    const char* want;
  } cases[] = {
      {"/a/", "", "/a/"},
      {"/a/", "x=1&y", "/a/?x=1&y"},
      {"b/", "?", "b/??"},
      {"", "q", "?q"},
  };
  for (const auto& c : cases) {
    std::string target = c.target;
    appendQuery(target, c.query);
    EXPECT_EQ(target, c.want);
  }
}

TEST(HtmlEscape, TheFiveSpecialCharactersAndNothingElse) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">&'</a>\xff"),
            "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;\xff");
  EXPECT_EQ(htmlEscape(""), "");
  // An ampersand is escaped even where it already begins an entity, so escaping the same text
  // twice changes it again.
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");
}
}  // namespace

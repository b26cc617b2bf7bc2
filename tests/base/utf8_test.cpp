// UTF-8 well-formedness of bytes from outside.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {
TEST(IsValidUtf8, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain/ascii", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xff", false},
      {"\x80", false},
      {"\xc3", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},
      {"a\xe2\x82z", false},
      {std::string("a\0b", 3), true},  // NUL is checked separately
  };
  for (auto& [text, want] : cases)
    EXPECT_EQ(isValidUtf8(text), want) << testing::PrintToString(text);
}

TEST(Utf8SequenceLength, Table) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"a\xff", 1},
      {"\xc2\x80", 2},
      {"\xdf\xbf", 2},
      {"\xc1\xbf", 0},  // overlong
      {"\xe0\xa0\x80", 3},
      {"\xe0\x9f\xbf", 0},  // overlong
      {"\xed\x9f\xbf", 3},
      {"\xed\xa0\x80", 0},  // surrogate
      {"\xef\xbf\xbfz", 3},
      {"\xf0\x90\x80\x80", 4},
      {"\xf0\x8f\xbf\xbf", 0},  // overlong
      {"\xf4\x8f\xbf\xbf", 4},
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xf0\x90\x80", 0},      // cut short
      {"\xe2\x82z", 0},         // not a continuation
      {"\x80", 0},
      {"\xf5\x80\x80\x80", 0},
  };
  for (auto& [text, want] : cases)
    EXPECT_EQ(utf8SequenceLength(text), want) << testing::PrintToString(text);
}
// Each length's first and last code point: an encoder that picks the wrong length at a boundary
// writes bytes the reader above refuses.
TEST(Utf8, AppendsEachCodePointInItsShortestForm) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0x00, std::string(1, '\0')},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
  };
  for (auto& [code, want] : cases) {
    std::string out = "a";
    appendUtf8(out, code);
    EXPECT_EQ(out, "a" + want) << code;
    EXPECT_EQ(utf8SequenceLength(std::string_view(out).substr(1)), want.size()) << code;
  }
}
}  // namespace

/*
 * Pins how appendJsonString quotes and escapes text, byte by byte. It goes beyond what JSON
 * requires: "<", ">", "&", U+2028 and U+2029 are escaped as well, and invalid UTF-8 is replaced.
 * The table holds the text between the quotes, and the loop adds the quotes before comparing.
 */
#include "boot/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {
std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// The input is a std::string so that a row can hold a NUL, given with an explicit length.
struct EscapeCase {
  const char* what;
  std::string in;
  std::string out;  // without the surrounding quotes
};

TEST(AppendJsonString, EscapingTable) {
  const EscapeCase cases[] = {
      {"empty", "", ""},
      {"plain ASCII and slash", "http://h/kickstarts/aa:bb.ks", "http://h/kickstarts/aa:bb.ks"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short control escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"other controls as \\u00xx, lower-case hex", std::string("\x00\x01\x1b\x1f", 4),
       "\\u0000\\u0001\\u001b\\u001f"},
      {"DEL stays", "\x7f", "\x7f"},
      {"HTML-significant characters", "<a&b>", "\\u003ca\\u0026b\\u003e"},
      {"two-byte UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte UTF-8 kept", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte UTF-8 kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"highest code point kept", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"U+FFFD itself kept", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"U+2028 and U+2029",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"U+2027 and U+202A kept", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"0xFF",
       "a\xff"
       "b",
       "a\\ufffdb"},
      {"C0 and C1 never lead", "\xc0\xc1", "\\ufffd\\ufffd"},
      {"F5 never leads", "\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"overlong two-byte NUL", "\xc0\x80", "\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x80\x80", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four-byte", "\xf0\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"surrogate U+D800", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"last before surrogates kept", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"stray continuation",
       "a\x80"
       "b",
       "a\\ufffdb"},
      {"two-byte cut at end", "a\xc3", "a\\ufffd"},
      {"three-byte cut at end", "\xe2\x82", "\\ufffd\\ufffd"},
      {"three-byte cut before ASCII", "\xe2\x82<", "\\ufffd\\ufffd\\u003c"},
      {"four-byte cut at end", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"U+2028 cut short", "\xe2\x80", "\\ufffd\\ufffd"},
      {"bad byte, then valid sequence", "\xff\xc3\xa9", "\\ufffd\xc3\xa9"},
  };
  // The label is printed on failure, since many of the inputs are not readable as text.
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), "\"" + c.out + "\"") << c.what;
}

// The quotes enclose only the new text, so a document can be built up by appending to one string.
TEST(AppendJsonString, AppendsToExistingText) {
  std::string out = "x:";
  appendJsonString(out, "y");
  EXPECT_EQ(out, "x:\"y\"");
}
}  // namespace

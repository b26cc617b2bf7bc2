// Every byte against the character sets as the grammars write them: RFC 5234's core rules,
// RFC 9110's token and field value, RFC 3986's URI sets, and the sets this service draws for
// itself from them.
#include "base/char_classes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace {
bool range(int c, int first, int last) {
  return c >= first && c <= last;
}
// Each byte of `set` is one alternative of the rule.
bool listed(int c, std::string_view set) {
  for (char s : set)
    if (static_cast<unsigned char>(s) == c) return true;
  return false;
}

// RFC 5234 core rules
bool alpha(int c) {
  return range(c, 0x41, 0x5A) || range(c, 0x61, 0x7A);
}
bool digit(int c) {
  return range(c, 0x30, 0x39);
}
bool vchar(int c) {
  return range(c, 0x21, 0x7E);
}
bool sp(int c) {
  return c == 0x20;
}
bool htab(int c) {
  return c == 0x09;
}

// RFC 9110
bool tchar(int c) {
  return listed(c, "!#$%&'*+-.^_`|~") || digit(c) || alpha(c);
}
bool obsText(int c) {
  return range(c, 0x80, 0xFF);
}
bool fieldVchar(int c) {
  return vchar(c) || obsText(c);
}
// field-value is *field-content; field-content joins field-vchars with SP / HTAB.
bool fieldValueByte(int c) {
  return fieldVchar(c) || sp(c) || htab(c);
}
bool etagc(int c) {
  return c == 0x21 || range(c, 0x23, 0x7E) || obsText(c);
}

// RFC 3986
bool unreserved(int c) {
  return alpha(c) || digit(c) || listed(c, "-._~");
}
bool subDelims(int c) {
  return listed(c, "!$&'()*+,;=");
}
// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ): the bytes after the first.
bool schemeRest(int c) {
  return alpha(c) || digit(c) || listed(c, "+-.");
}

bool pchar(int c) {  // without pct-encoded, which is no single byte
  return unreserved(c) || subDelims(c) || listed(c, ":@");
}

// The service's own sets, drawn from the URI grammar.
// A Host value may hold any byte of uri-host [ ":" port ]: IP-literal brackets, "%" of
// pct-encoded, ":" of IPv6 and of the port (letters, digits and !$%&'()*+,-.:;=[]_~).
bool hostValueByte(int c) {
  return unreserved(c) || subDelims(c) || listed(c, "[]%:");
}
// escapePath() keeps fewer bytes than pchar allows ("!'()*" are escaped), and keeps "/".
bool keptInPath(int c) {
  return (pchar(c) && !listed(c, "!'()*")) || c == '/';
}

TEST(CharClasses, EveryByteAgainstTheGrammar) {
  const struct {
    const char* rule;
    std::function<bool(unsigned char)> query;
    bool (*grammar)(int);
  } classes[] = {
      {"DIGIT", isDigit, digit},
      {"ALPHA", isAlpha, alpha},
      {"tchar", isTokenChar, tchar},
      {"field-vchar", isFieldVchar, fieldVchar},
      {"field-value byte", isFieldValueChar, fieldValueByte},
      {"etagc", isEntityTagChar, etagc},
      {"unreserved", isUnreserved, unreserved},
      {"sub-delims", isSubDelim, subDelims},
      {"scheme after the first", isSchemeChar, schemeRest},
      {"Host value", isHostValueChar, hostValueByte},
      {"kept in path", isKeptInPath, keptInPath},
  };
  for (const auto& cls : classes) {
    for (int b = 0; b < 256; ++b)
      EXPECT_EQ(cls.query(static_cast<unsigned char>(b)), cls.grammar(b))
          << cls.rule << ", byte 0x" << std::hex << b;
  }
}

}  // namespace

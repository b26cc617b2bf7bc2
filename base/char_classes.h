// Classes of bytes, one table lookup each: the character sets of the HTTP grammar (RFC 9110),
// of URIs (RFC 3986), and the few sets this service draws for itself. ASCII rules only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace char_classes {
enum Bit : uint16_t {
  kDigit = 1 << 0,
  kAlpha = 1 << 1,
  kToken = 1 << 2,       // tchar
  kFieldVchar = 1 << 3,  // VCHAR / obs-text
  kFieldValue = 1 << 4,  // field-vchar / SP / HTAB
  kUnreserved = 1 << 5,  // ALPHA / DIGIT / "-" / "." / "_" / "~"
  kSubDelim = 1 << 6,    // "!" / "$" / "&" / "'" / "(" / ")" / "*" / "+" / "," / ";" / "="
  kSchemeRest = 1 << 7,  // ALPHA / DIGIT / "+" / "-" / "."
  kHostValue = 1 << 8,   // any byte of uri-host [ ":" port ]
  kKeptInPath = 1 << 9,  // left as it is when a path is escaped
  kEntityTag = 1 << 10,  // etagc
};

constexpr bool inRange(int c, int first, int last) {
  return c >= first && c <= last;
}
constexpr bool oneOf(int c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr uint16_t classesOf(int c) {
  const bool digit = inRange(c, '0', '9');
  const bool alpha = inRange(c, 'A', 'Z') || inRange(c, 'a', 'z');
  const bool fieldVchar = inRange(c, 0x21, 0x7e) || c >= 0x80;
  const bool unreserved = digit || alpha || oneOf(c, "-._~");
  const bool subDelim = oneOf(c, "!$&'()*+,;=");
  uint16_t bits = 0;
  if (digit) bits |= kDigit;
  if (alpha) bits |= kAlpha;
  if (digit || alpha || oneOf(c, "!#$%&'*+-.^_`|~")) bits |= kToken;
  if (fieldVchar) bits |= kFieldVchar;
  if (fieldVchar || c == ' ' || c == '\t') bits |= kFieldValue;
  if (unreserved) bits |= kUnreserved;
  if (subDelim) bits |= kSubDelim;
  if (digit || alpha || oneOf(c, "+-.")) bits |= kSchemeRest;
  // Brackets of an IP literal, "%" of an escape and ":" before the port.
  if (unreserved || subDelim || oneOf(c, "[]%:")) bits |= kHostValue;
  // Fewer sub-delimiters than a path segment allows: "!'()*" are escaped too.
  if (unreserved || oneOf(c, "$&+,/:;=@")) bits |= kKeptInPath;
  if (fieldVchar && c != '"') bits |= kEntityTag;
  return bits;
}

constexpr std::array<uint16_t, 256> buildTable() {
  std::array<uint16_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<size_t>(c)] = classesOf(c);
  return table;
}

inline constexpr std::array<uint16_t, 256> kTable = buildTable();

// The question whether a byte belongs to the class of `bit`, asked like a function.
template <uint16_t bit>
struct Query {
  constexpr bool operator()(unsigned char c) const { return (kTable[c] & bit) != 0; }
};
}  // namespace char_classes

inline constexpr char_classes::Query<char_classes::kDigit> isDigit;
inline constexpr char_classes::Query<char_classes::kAlpha> isAlpha;
// A byte of a method or a field name.
inline constexpr char_classes::Query<char_classes::kToken> isTokenChar;
// Visible ASCII or any byte from 0x80: what a request target is made of.
inline constexpr char_classes::Query<char_classes::kFieldVchar> isFieldVchar;
// A byte of a field value: visible, obs-text, blank or tab (no other control).
inline constexpr char_classes::Query<char_classes::kFieldValue> isFieldValueChar;
inline constexpr char_classes::Query<char_classes::kUnreserved> isUnreserved;
inline constexpr char_classes::Query<char_classes::kSubDelim> isSubDelim;
// A byte of a URI scheme after its first, which is a letter.
inline constexpr char_classes::Query<char_classes::kSchemeRest> isSchemeChar;
// A byte the Host field may hold.
inline constexpr char_classes::Query<char_classes::kHostValue> isHostValueChar;
// A byte that escapePath() leaves as it is.
inline constexpr char_classes::Query<char_classes::kKeptInPath> isKeptInPath;
// A byte between the quotes of an entity tag.
inline constexpr char_classes::Query<char_classes::kEntityTag> isEntityTagChar;

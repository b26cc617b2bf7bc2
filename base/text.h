// Small helpers over bytes of text, shared by every subsystem. ASCII rules only: no locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Appends `byte` as two hexadecimal digits taken from `digits` (one of the two tables above).
inline void appendHexPair(std::string& out, unsigned char byte,
                          const char* digits = kLowerHexDigits) {
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 15]);
}

// 0 to 15 for a hexadecimal digit of either case, -1 for any other byte.
int hexDigitValue(char c);

// The value of 1 to 16 hexadecimal digits of either case; nothing for an empty text, a longer
// one, or any other byte (no sign, no "0x", no blanks).
std::optional<uint64_t> parseHexNumber(std::string_view digits);

inline bool isSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}
inline bool isSpaceTabOrLineEnd(char c) {
  return isSpaceOrTab(c) || c == '\r' || c == '\n';
}

// Without leading and trailing blanks and tabs (the optional white space around a header value).
std::string_view trimSpacesAndTabs(std::string_view text);

// Without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string_view trimSpacesTabsAndLineEnds(std::string_view text);

// A copy with "A" to "Z" lowered; every other byte stays.
std::string asciiLowerCase(std::string_view text);

// Whether the two texts are equal once "A" to "Z" are lowered in both.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// For a buffer each thread reuses: it keeps its memory between uses, but not after one
// oversized use.
inline void releaseIfOversized(std::string& buffer) {
  constexpr size_t kKeptCapacity = 16 * 1024;
  if (buffer.capacity() > kKeptCapacity) std::string().swap(buffer);
}

// Appends "?" and `query` to a target, unless the query is empty.
void appendQuery(std::string& target, std::string_view query);

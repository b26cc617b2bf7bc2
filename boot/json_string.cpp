/*
 * Converts between raw bytes and JSON strings in both directions. The writer copies runs of plain
 * ASCII whole and stops at other bytes, which it escapes, replaces or copies as a checked UTF-8
 * sequence. The reader undoes the escapes and joins surrogate pairs, but passes unescaped bytes
 * through unchecked. Both append to `out`, so text already in it stays.
 */
#include "boot/json_string.h"

#include <array>

#include "base/text.h"
#include "base/utf8.h"

namespace {
// ASCII that JSON and the HTML-safety rule both leave as it is, as a table: the scan runs over
// every byte of every URL in an answer.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
  // Entries from 0x80 up stay false, so non-ASCII bytes end a run and get their UTF-8 check.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

bool isPlainAscii(unsigned char c) {
  return kPlainAscii[c];
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  char buf[6] = {'\\',
                 'u',
                 kLowerHexDigits[(code >> 12) & 15],
                 kLowerHexDigits[(code >> 8) & 15],
                 kLowerHexDigits[(code >> 4) & 15],
                 kLowerHexDigits[code & 15]};
  out.append(buf, sizeof buf);
}

// The two-character escapes JSON has; other controls, "<", ">" and "&" take the \u form.
char shortEscape(unsigned char c) {
  // The two strings pair up by index: a tab is found at 3, and kTo[3] is "t". The result 0 means
  // that no short form exists.
  constexpr std::string_view kFrom = "\"\\\b\t\n\f\r";
  constexpr std::string_view kTo = "\"\\btnfr";
  const size_t at = kFrom.find(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : kTo[at];
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  if (const char escape = shortEscape(c)) {
    const char pair[2] = {'\\', escape};
    out.append(pair, 2);
    return;
  }
  appendUnicodeEscape(out, c);
}
}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no escaping in one append.
    size_t run = i;
    while (run < text.size() && isPlainAscii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendEscapedAscii(out, c);
      ++i;
      continue;
    }
    const size_t length = utf8SequenceLength(text.substr(i));
    if (length == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, and the mask above accepts just these two
      // last bytes. The last byte's distance from A8 selects the code point.
      appendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(text[i + 2]) - 0xA8));
      i += 3;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
  out.push_back('"');
}

namespace {
bool readHex4(std::string_view in, size_t at, unsigned& code) {
  if (at + 4 > in.size()) return false;
  code = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = in[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    code = code * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

// "\\u" and four digits at `in[pos]`, a surrogate pair joined; `pos` moves past what it used.
bool readUnicodeEscape(std::string_view in, size_t& pos, std::string& out) {
  unsigned code = 0;
  if (!readHex4(in, pos + 2, code)) return false;
  pos += 6;
  unsigned low = 0;
  if (code >= 0xD800 && code < 0xDC00 && in.substr(pos, 2) == "\\u" && readHex4(in, pos + 2, low) &&
      low >= 0xDC00 && low < 0xE000) {
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    pos += 6;
  } else if (code >= 0xD800 && code < 0xE000) {
    code = 0xFFFD;
  }
  appendUtf8(out, code);
  return true;
}

char simpleEscape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      // 0 can stand for "unknown" because none of the escapes above yields a NUL.
      return 0;
  }
}
}  // namespace

bool readJsonString(std::string_view in, size_t& pos, std::string& out) {
  if (pos >= in.size() || in[pos] != '"') return false;
  // Works on a copy, so `pos` is unchanged on failure; `out` may by then hold part of the text.
  size_t at = pos + 1;
  while (at < in.size()) {
    const char c = in[at];
    if (c == '"') {
      pos = at + 1;
      return true;
    }
    if (c != '\\') {
      out.push_back(c);
      ++at;
      continue;
    }
    if (at + 1 >= in.size()) return false;
    if (in[at + 1] == 'u') {
      // The call moves `at` itself, by 6 or, for a pair, by 12.
      if (!readUnicodeEscape(in, at, out)) return false;
      continue;
    }
    const char plain = simpleEscape(in[at + 1]);
    if (plain == 0) return false;
    out.push_back(plain);
    at += 2;
  }
  // The text ended before a closing quote.
  return false;
}

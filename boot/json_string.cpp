#include "boot/json_string.h"

#include <array>

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// ASCII that JSON and the HTML-safety rule both leave as it is, as a table: the scan runs over
// every byte of every URL in an answer.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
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
                 kHexDigits[(code >> 12) & 15],
                 kHexDigits[(code >> 8) & 15],
                 kHexDigits[(code >> 4) & 15],
                 kHexDigits[code & 15]};
  out.append(buf, sizeof buf);
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default:
      appendUnicodeEscape(out, c);
      return;  // other controls, "<", ">", "&"
  }
}
}  // namespace

size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  size_t length;
  // Bounds of the second byte: narrower than 80..BF where the lead alone would allow overlong
  // forms (E0, F0), surrogates (ED) or code points above U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;  // stray continuation byte, C0, C1, F5..FF
  }
  if (text.size() < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (!isContinuation(p[i])) return 0;
  return length;
}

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
      appendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(text[i + 2]) - 0xA8));
      i += 3;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
  out.push_back('"');
}

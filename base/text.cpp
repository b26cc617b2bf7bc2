/*
 * Works on raw bytes by ASCII rules: reads hexadecimal, trims, lowers and compares without regard
 * to case. Both trims share one template that is handed the test for a byte to drop; it returns a
 * view into the caller's text, which must outlive the result.
 */
#include "base/text.h"

namespace {
template <typename Pred>
std::string_view trimWhere(std::string_view text, Pred isTrimmed) {
  while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  return text;
}
}  // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint64_t> parseHexNumber(std::string_view digits) {
  // Sixteen digits fill 64 bits exactly, so the multiplication below cannot overflow. "1f" goes 1,
  // then 1 * 16 + 15 = 31.
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    const int d = hexDigitValue(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(d);
  }
  return value;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  return trimWhere(text, isSpaceOrTab);
}

std::string_view trimSpacesTabsAndLineEnds(std::string_view text) {
  return trimWhere(text, isSpaceTabOrLineEnd);
}

std::string asciiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void appendQuery(std::string& target, std::string_view query) {
  if (query.empty()) return;
  target.push_back('?');
  target.append(query);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Without the range test '@' (0x40) would
    // equal '`' (0x60).
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}
